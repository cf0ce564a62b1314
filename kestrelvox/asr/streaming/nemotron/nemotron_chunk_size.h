#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/repo.h"

// The three chunk sizes the English Nemotron streaming model is published in,
// each a separate set of compiled models in its own hub folder.
namespace kestrelvox {

// Behaves like a closed enumeration with an integer raw value (the chunk
// duration in milliseconds): its values are the three constants.
class NemotronChunkSize {
 public:
  enum class Kind : int { ms2240, ms1120, ms560 };

  constexpr explicit NemotronChunkSize(Kind kind) : kind_(kind) {}
  static const NemotronChunkSize ms2240, ms1120, ms560;

  // 2240, 1120 and 560 give the three sizes; any other value none.
  static std::optional<NemotronChunkSize> fromRawValue(std::int64_t rawValue);
  // ms2240, ms1120, ms560.
  static const std::vector<NemotronChunkSize>& allCases();

  constexpr Kind kind() const { return kind_; }
  constexpr int rawValue() const { return kind_ == Kind::ms2240 ? 2240 : kind_ == Kind::ms1120 ? 1120 : 560; }
  Repo repo() const;
  // "nemotron_coreml_<rawValue>ms": the size's folder in the hub repository.
  std::string subdirectory() const;

  constexpr bool operator==(const NemotronChunkSize&) const = default;

 private:
  Kind kind_;
};

inline constexpr NemotronChunkSize NemotronChunkSize::ms2240{Kind::ms2240};
inline constexpr NemotronChunkSize NemotronChunkSize::ms1120{Kind::ms1120};
inline constexpr NemotronChunkSize NemotronChunkSize::ms560{Kind::ms560};

// The Nemotron encoder's namespace; it has no members.
struct NemotronEncoder {
  NemotronEncoder() = delete;
};

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::NemotronChunkSize> {
  std::size_t operator()(const kestrelvox::NemotronChunkSize& size) const noexcept {
    return std::hash<int>()(size.rawValue());
  }
};
