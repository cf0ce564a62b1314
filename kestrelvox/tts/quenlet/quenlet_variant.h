#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/download/repo.h"

namespace kestrelvox {

// The two sizes the Quenlet models come in. Behaves like a closed
// enumeration with a text raw value: its values are the two constants.
class QuenletVariant {
 public:
  enum class Kind : int { micro, nano };

  constexpr explicit QuenletVariant(Kind kind) : kind_(kind) {}
  static const QuenletVariant micro, nano;

  // "micro" and "nano" give the variants (case-sensitive); anything else none.
  static std::optional<QuenletVariant> fromRawValue(std::string_view rawValue);
  // micro, then nano.
  static const std::vector<QuenletVariant>& allCases();

  constexpr Kind kind() const { return kind_; }
  std::string rawValue() const;
  // The variant's folder in the model repository: its raw value.
  std::string subdirectory() const { return rawValue(); }
  // Repo::quenletMicro or Repo::quenletNano.
  Repo repo() const;

  constexpr bool operator==(const QuenletVariant&) const = default;

 private:
  Kind kind_;
};

inline constexpr QuenletVariant QuenletVariant::micro{Kind::micro};
inline constexpr QuenletVariant QuenletVariant::nano{Kind::nano};

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::QuenletVariant> {
  std::size_t operator()(const kestrelvox::QuenletVariant& variant) const noexcept {
    return std::hash<std::string>()(variant.rawValue());
  }
};
