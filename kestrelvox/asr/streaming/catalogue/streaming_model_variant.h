#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrelvox/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_chunk_size.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_config.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/model_configuration.h"

// The ready-made streaming recognizers the engine offers, and the one factory
// that turns such a name into a recognizer. A caller that holds only a stored
// identifier or a choice from a list gets a StreamingAsrManager it drives
// through that interface.
//
// It has a folder of its own inside kestrelvox/asr/streaming because it
// builds the recognizers of every streaming family, and each family builds on
// the shared streaming folder, which therefore may not include them.
namespace kestrelvox {

// Behaves like a closed enumeration with a text raw value: its values are the
// static constants below, compared by case; `kind()` gives the plain
// enumerator for `switch` statements.
class StreamingModelVariant {
 public:
  // Declaration order is the order of allCases(); the 320 ms Unified variant
  // comes before the 640 ms one.
  enum class Kind : int {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
  };
  static constexpr std::size_t caseCount = 11;

  // The model family a variant's recognizer belongs to.
  enum class EngineFamily : int { parakeetEou, nemotron, parakeetUnified };

  constexpr explicit StreamingModelVariant(Kind kind) : kind_(kind) {}

  static const StreamingModelVariant parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron2240ms,
      nemotron1120ms, nemotron560ms, parakeetUnified2080ms, parakeetUnified1120ms, parakeetUnified320ms,
      parakeetUnified640ms, parakeetUnifiedOffline15s;

  // Exact, case-sensitive match against the raw values; nothing otherwise.
  static std::optional<StreamingModelVariant> fromString(std::string_view rawValue);
  static std::optional<EngineFamily> engineFamilyFromString(std::string_view rawValue);
  // The eleven variants in declaration order.
  static const std::array<StreamingModelVariant, caseCount>& allCases();

  constexpr Kind kind() const { return kind_; }

  // The stored identifier, e.g. "nemotron-560ms".
  std::string_view rawValue() const;
  // The text shown to the user, e.g. "Nemotron 0.6B (560ms)". The recognizer
  // built for the variant may name itself differently.
  std::string_view displayName() const;
  EngineFamily engineFamily() const;
  // The hub repository the recognizer installs from; the five Unified
  // variants share one.
  Repo repo() const;
  // The family's chunk size; absent for the variants of the other families.
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;
  // The streaming window of the four streaming Unified variants; absent for
  // the offline one, which is built with a configuration all the same.
  std::optional<UnifiedConfig> unifiedConfig() const;

  // A new recognizer with no models loaded: the caller runs its loadModels()
  // next. Without a configuration the recognizer gets a default model
  // configuration rather than its family's own default, so every variant
  // starts from the same settings. Every call builds an independent
  // recognizer that loads and owns its models.
  std::shared_ptr<StreamingAsrManager> createManager(
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt) const;

  constexpr bool operator==(const StreamingModelVariant&) const = default;

 private:
  Kind kind_;
};

inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou160ms{Kind::parakeetEou160ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou320ms{Kind::parakeetEou320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou1280ms{Kind::parakeetEou1280ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron2240ms{Kind::nemotron2240ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron1120ms{Kind::nemotron1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron560ms{Kind::nemotron560ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified2080ms{Kind::parakeetUnified2080ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified1120ms{Kind::parakeetUnified1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified320ms{Kind::parakeetUnified320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified640ms{Kind::parakeetUnified640ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnifiedOffline15s{
    Kind::parakeetUnifiedOffline15s};

// The raw values: "parakeet-eou-160ms", ...; "parakeet-eou", "nemotron",
// "parakeet-unified".
std::string_view toString(StreamingModelVariant variant);
std::string_view toString(StreamingModelVariant::EngineFamily family);

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::StreamingModelVariant> {
  std::size_t operator()(const kestrelvox::StreamingModelVariant& variant) const noexcept {
    return std::hash<int>()(static_cast<int>(variant.kind()));
  }
};
