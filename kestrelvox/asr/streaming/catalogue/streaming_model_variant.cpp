#include "kestrelvox/asr/streaming/catalogue/streaming_model_variant.h"

#include <stdexcept>
#include <utility>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_asr_manager.h"
#include "kestrelvox/download/unified_encoder_precision.h"

namespace kestrelvox {

namespace {

using Kind = StreamingModelVariant::Kind;
using Family = StreamingModelVariant::EngineFamily;

// One row of the catalogue. Chunk-size fields that do not apply to the
// variant's family stay empty; Unified windows are given as chunk and
// look-ahead frames after a fixed left context.
struct VariantEntry {
  Kind kind;
  std::string_view rawValue;
  std::string_view displayName;
  Family family;
  Repo repo;
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
  std::optional<std::pair<std::int64_t, std::int64_t>> unifiedChunkAndRight;
};

constexpr std::pair<std::int64_t, std::int64_t> kOfflineChunkAndRight{13, 13};

constexpr std::array<VariantEntry, StreamingModelVariant::caseCount> kEntries{{
    {Kind::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
     Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt, std::nullopt},
    {Kind::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
     Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt, std::nullopt},
    {Kind::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
     Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
    {Kind::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
     std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
    {Kind::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
     std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
    {Kind::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
     std::nullopt, NemotronChunkSize::ms560, std::nullopt},
    {Kind::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<std::int64_t, std::int64_t>{13, 13}},
    {Kind::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<std::int64_t, std::int64_t>{7, 7}},
    {Kind::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<std::int64_t, std::int64_t>{2, 2}},
    {Kind::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
     Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair<std::int64_t, std::int64_t>{7, 1}},
    {Kind::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
     Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
}};

// The table is indexed by the enumerator.
constexpr bool entriesInDeclarationOrder() {
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    if (static_cast<std::size_t>(kEntries[i].kind) != i) return false;
  }
  return true;
}
static_assert(entriesInDeclarationOrder());

const VariantEntry& entryOf(Kind kind) { return kEntries[static_cast<std::size_t>(kind)]; }

// Every configuration the catalogue builds shares the model's fixed
// geometry and differs only in the window.
UnifiedConfig catalogueUnifiedConfig(std::pair<std::int64_t, std::int64_t> chunkAndRight) {
  return UnifiedConfig{.leftFrames = 70,
                       .chunkFrames = chunkAndRight.first,
                       .rightFrames = chunkAndRight.second,
                       .sampleRate = 16000,
                       .frameSamples = 1280,
                       .melFeatures = 128,
                       .decoderLayers = 2,
                       .decoderHidden = 640,
                       .blankIdx = 1024,
                       .maxSymbolsPerFrame = 10};
}

// The end-of-utterance debounce is the same for every chunk size.
constexpr std::int64_t kEouDebounceMs = 1280;

}  // namespace

std::optional<StreamingModelVariant> StreamingModelVariant::fromString(std::string_view rawValue) {
  for (const StreamingModelVariant& variant : allCases()) {
    if (variant.rawValue() == rawValue) return variant;
  }
  return std::nullopt;
}

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::engineFamilyFromString(
    std::string_view rawValue) {
  for (const EngineFamily family : {EngineFamily::parakeetEou, EngineFamily::nemotron, EngineFamily::parakeetUnified}) {
    if (toString(family) == rawValue) return family;
  }
  return std::nullopt;
}

const std::array<StreamingModelVariant, StreamingModelVariant::caseCount>& StreamingModelVariant::allCases() {
  static constexpr std::array<StreamingModelVariant, caseCount> cases{
      parakeetEou160ms,     parakeetEou320ms,     parakeetEou1280ms,         nemotron2240ms,
      nemotron1120ms,       nemotron560ms,        parakeetUnified2080ms,     parakeetUnified1120ms,
      parakeetUnified320ms, parakeetUnified640ms, parakeetUnifiedOffline15s,
  };
  return cases;
}

std::string_view StreamingModelVariant::rawValue() const { return entryOf(kind_).rawValue; }

std::string_view StreamingModelVariant::displayName() const { return entryOf(kind_).displayName; }

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return entryOf(kind_).family; }

Repo StreamingModelVariant::repo() const { return entryOf(kind_).repo; }

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return entryOf(kind_).eou; }

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const { return entryOf(kind_).nemotron; }

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
  const auto& window = entryOf(kind_).unifiedChunkAndRight;
  if (!window) return std::nullopt;
  return catalogueUnifiedConfig(*window);
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<platform::ml::ModelConfiguration>& configuration) const {
  const platform::ml::ModelConfiguration given = configuration.value_or(platform::ml::ModelConfiguration{});
  const VariantEntry& entry = entryOf(kind_);
  switch (entry.family) {
    case EngineFamily::parakeetEou:
      return std::make_shared<StreamingEouAsrManager>(given, *entry.eou, kEouDebounceMs, false);
    case EngineFamily::nemotron:
      return std::make_shared<StreamingNemotronAsrManager>(given, *entry.nemotron);
    case EngineFamily::parakeetUnified:
      if (kind_ == Kind::parakeetUnifiedOffline15s) {
        return std::make_shared<UnifiedAsrManager>(given, catalogueUnifiedConfig(kOfflineChunkAndRight),
                                                   UnifiedEncoderPrecision::int8);
      }
      return std::make_shared<StreamingUnifiedAsrManager>(given, catalogueUnifiedConfig(*entry.unifiedChunkAndRight),
                                                          UnifiedEncoderPrecision::int8);
  }
  throw std::invalid_argument("not a streaming model variant");
}

std::string_view toString(StreamingModelVariant variant) { return variant.rawValue(); }

std::string_view toString(StreamingModelVariant::EngineFamily family) {
  switch (family) {
    case StreamingModelVariant::EngineFamily::parakeetEou:
      return "parakeet-eou";
    case StreamingModelVariant::EngineFamily::nemotron:
      return "nemotron";
    case StreamingModelVariant::EngineFamily::parakeetUnified:
      return "parakeet-unified";
  }
  return {};
}

}  // namespace kestrelvox
