#include "kestrelvox/asr/streaming/catalogue/streaming_model_variant.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_asr_manager.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/streaming/synthetic_eou.h"

namespace kestrelvox {

// Test names and failure messages show the raw value.
void PrintTo(const StreamingModelVariant& variant, std::ostream* out) { *out << variant.rawValue(); }

namespace {

namespace ml = platform::ml;
using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

struct CatalogueRow {
  Variant variant;
  std::string rawValue;
  std::string displayName;
  Family family;
  Repo repo;
};

const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows{
      {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
       Repo::parakeetEou160},
      {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
       Repo::parakeetEou320},
      {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
       Repo::parakeetEou1280},
      {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
       Repo::nemotronStreaming2240},
      {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
       Repo::nemotronStreaming1120},
      {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560},
      {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
       Family::parakeetUnified, Repo::parakeetUnified},
      {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
       Family::parakeetUnified, Repo::parakeetUnified},
      {Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
       Family::parakeetUnified, Repo::parakeetUnified},
      {Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
       Family::parakeetUnified, Repo::parakeetUnified},
      {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
       Family::parakeetUnified, Repo::parakeetUnified},
  };
  return rows;
}

TEST(StreamingModelVariant, EveryCaseInDeclarationOrderWithItsMembers) {
  const auto& cases = Variant::allCases();
  ASSERT_EQ(cases.size(), 11u);
  ASSERT_EQ(catalogue().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CatalogueRow& row = catalogue()[i];
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(cases[i], row.variant);
    EXPECT_EQ(cases[i].rawValue(), row.rawValue);
    EXPECT_EQ(toString(cases[i]), row.rawValue);
    EXPECT_EQ(cases[i].displayName(), row.displayName);
    EXPECT_EQ(cases[i].engineFamily(), row.family);
    EXPECT_EQ(cases[i].repo(), row.repo);
    EXPECT_EQ(Variant::fromString(row.rawValue), row.variant);
  }
  // Not in ascending order of latency.
  EXPECT_EQ(cases[8], Variant::parakeetUnified320ms);
  EXPECT_EQ(cases[9], Variant::parakeetUnified640ms);

  // Usable as a set or map key.
  const std::unordered_set<Variant> distinct(cases.begin(), cases.end());
  EXPECT_EQ(distinct.size(), cases.size());
}

TEST(StreamingModelVariant, RawValuesMatchExactly) {
  EXPECT_EQ(Variant::fromString("nemotron-560ms"), Variant::nemotron560ms);
  for (const char* text : {"Nemotron-560ms", "nemotron-560", "parakeet-unified", "nemotron", "", " nemotron-560ms",
                           "nemotron-560ms ", "parakeet-unified-offline-15"}) {
    EXPECT_EQ(Variant::fromString(text), std::nullopt) << '"' << text << '"';
  }

  const std::map<std::string, Family> families{{"parakeet-eou", Family::parakeetEou},
                                               {"nemotron", Family::nemotron},
                                               {"parakeet-unified", Family::parakeetUnified}};
  for (const auto& [text, family] : families) {
    EXPECT_EQ(Variant::engineFamilyFromString(text), family) << text;
    EXPECT_EQ(toString(family), text);
  }
  for (const char* text : {"parakeet-eou-160ms", "Nemotron", "parakeetEou", ""}) {
    EXPECT_EQ(Variant::engineFamilyFromString(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(StreamingModelVariant, ChunkSizeMembersBelongToTheirFamilyOnly) {
  const std::map<Variant::Kind, StreamingChunkSize> eou{{Variant::Kind::parakeetEou160ms, StreamingChunkSize::ms160},
                                                        {Variant::Kind::parakeetEou320ms, StreamingChunkSize::ms320},
                                                        {Variant::Kind::parakeetEou1280ms, StreamingChunkSize::ms1280}};
  const std::map<Variant::Kind, NemotronChunkSize> nemotron{{Variant::Kind::nemotron2240ms, NemotronChunkSize::ms2240},
                                                            {Variant::Kind::nemotron1120ms, NemotronChunkSize::ms1120},
                                                            {Variant::Kind::nemotron560ms, NemotronChunkSize::ms560}};
  // chunk and look-ahead frames, and the latency the name gives.
  struct Window {
    std::int64_t chunk, right, latencyMs;
  };
  const std::map<Variant::Kind, Window> unified{{Variant::Kind::parakeetUnified2080ms, {13, 13, 2080}},
                                                {Variant::Kind::parakeetUnified1120ms, {7, 7, 1120}},
                                                {Variant::Kind::parakeetUnified320ms, {2, 2, 320}},
                                                {Variant::Kind::parakeetUnified640ms, {7, 1, 640}}};
  for (const Variant& variant : Variant::allCases()) {
    SCOPED_TRACE(std::string(variant.rawValue()));
    if (const auto it = eou.find(variant.kind()); it != eou.end()) {
      EXPECT_EQ(variant.eouChunkSize(), it->second);
    } else {
      EXPECT_FALSE(variant.eouChunkSize().has_value());
    }
    if (const auto it = nemotron.find(variant.kind()); it != nemotron.end()) {
      EXPECT_EQ(variant.nemotronChunkSize(), it->second);
    } else {
      EXPECT_FALSE(variant.nemotronChunkSize().has_value());
    }
    const std::optional<UnifiedConfig> config = variant.unifiedConfig();
    const auto it = unified.find(variant.kind());
    ASSERT_EQ(config.has_value(), it != unified.end());
    if (!config) continue;
    EXPECT_EQ(config->leftFrames, 70);
    EXPECT_EQ(config->chunkFrames, it->second.chunk);
    EXPECT_EQ(config->rightFrames, it->second.right);
    EXPECT_EQ(config->latencyMs(), it->second.latencyMs);
    EXPECT_EQ(config->sampleRate, 16000);
    EXPECT_EQ(config->frameSamples, 1280);
    EXPECT_EQ(config->melFeatures, 128);
    EXPECT_EQ(config->decoderLayers, 2);
    EXPECT_EQ(config->decoderHidden, 640);
    EXPECT_EQ(config->blankIdx, 1024);
    EXPECT_EQ(config->maxSymbolsPerFrame, 10);
  }
}

// The configuration a built recognizer holds, whatever its family.
ml::ModelConfiguration heldConfiguration(const std::shared_ptr<StreamingAsrManager>& manager) {
  if (auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(manager)) return eou->configuration();
  if (auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(manager)) {
    return nemotron->mlConfiguration();
  }
  if (auto streaming = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(manager)) {
    return streaming->mlConfiguration();
  }
  if (auto offline = std::dynamic_pointer_cast<UnifiedAsrManager>(manager)) return offline->mlConfiguration();
  ADD_FAILURE() << "unexpected recognizer type";
  return {};
}

// Runs the recognizer's model work over three seconds of audio (more than
// any variant's first chunk or window) and expects it to find no models.
void expectNotLoaded(const Variant& variant, StreamingAsrManager& manager) {
  manager.appendAudio(test_support::audio::makeFloatBuffer({std::vector<float>(48000, 0.0f)}, 16000));
  try {
    // The offline recognizer leaves all model work to finish().
    if (variant == Variant::parakeetUnifiedOffline15s) {
      manager.finish();
    } else {
      manager.processBufferedAudio();
    }
    ADD_FAILURE() << variant.rawValue() << ": decoded without models";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized) << variant.rawValue();
  }
}

TEST(StreamingModelVariantCreateManager, BuildsEachFamilysRecognizerWithTheCatalogueArguments) {
  for (const Variant& variant : Variant::allCases()) {
    SCOPED_TRACE(std::string(variant.rawValue()));
    const std::shared_ptr<StreamingAsrManager> manager = variant.createManager();
    ASSERT_NE(manager, nullptr);
    switch (variant.engineFamily()) {
      case Family::parakeetEou: {
        const auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(manager);
        ASSERT_NE(eou, nullptr);
        EXPECT_EQ(eou->chunkSize(), *variant.eouChunkSize());
        EXPECT_EQ(eou->eouDebounceMs(), 1280);
        EXPECT_FALSE(eou->debugFeatures());
        break;
      }
      case Family::nemotron: {
        const auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(manager);
        ASSERT_NE(nemotron, nullptr);
        EXPECT_EQ(nemotron->requestedChunkSize(), variant.nemotronChunkSize());
        break;
      }
      case Family::parakeetUnified: {
        const auto streaming = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(manager);
        const auto offline = std::dynamic_pointer_cast<UnifiedAsrManager>(manager);
        const bool isOffline = variant == Variant::parakeetUnifiedOffline15s;
        ASSERT_EQ(offline != nullptr, isOffline);
        ASSERT_EQ(streaming != nullptr, !isOffline);
        const UnifiedConfig& config = isOffline ? offline->config() : streaming->config();
        // The offline variant has no window of its own, yet its recognizer
        // gets the 2080 ms one.
        const UnifiedConfig expected =
            isOffline ? *Variant::parakeetUnified2080ms.unifiedConfig() : *variant.unifiedConfig();
        EXPECT_EQ(config.leftFrames, 70);
        EXPECT_EQ(config.chunkFrames, expected.chunkFrames);
        EXPECT_EQ(config.rightFrames, expected.rightFrames);
        EXPECT_EQ(config.frameSamples, expected.frameSamples);
        EXPECT_EQ(config.blankIdx, expected.blankIdx);
        EXPECT_EQ(config.maxSymbolsPerFrame, expected.maxSymbolsPerFrame);
        EXPECT_EQ(isOffline ? offline->encoderPrecision() : streaming->encoderPrecision(),
                  UnifiedEncoderPrecision::int8);
        break;
      }
    }
  }
}

TEST(StreamingModelVariantCreateManager, WithoutAConfigurationTheRecognizerHoldsTheRuntimeDefault) {
  const ml::ModelConfiguration runtimeDefault;
  ml::ModelConfiguration given;
  given.computeUnits = ml::ComputeUnits::cpuOnly;
  given.allowLowPrecisionAccumulationOnGPU = true;
  for (const Variant& variant : Variant::allCases()) {
    SCOPED_TRACE(std::string(variant.rawValue()));
    // Not the family's own default (the Nemotron and Unified recognizers
    // pick other compute units when they get none).
    const auto manager = variant.createManager();
    const ml::ModelConfiguration held = heldConfiguration(manager);
    EXPECT_EQ(held.computeUnits, runtimeDefault.computeUnits);
    EXPECT_EQ(held.allowLowPrecisionAccumulationOnGPU, runtimeDefault.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(held.functionName, runtimeDefault.functionName);
    expectNotLoaded(variant, *manager);

    const ml::ModelConfiguration passed = heldConfiguration(variant.createManager(given));
    EXPECT_EQ(passed.computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(passed.allowLowPrecisionAccumulationOnGPU);
  }
}

TEST(StreamingModelVariantCreateManager, RecognizersNameThemselvesNotAlwaysAsTheVariant) {
  // The end-of-utterance recognizer gives its chunk's audio length, which
  // for the 320 ms model folder is 630 ms.
  EXPECT_EQ(Variant::parakeetEou320ms.createManager()->displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_EQ(Variant::parakeetEou160ms.createManager()->displayName(), "Parakeet EOU 120M (160ms)");
  EXPECT_EQ(Variant::parakeetEou1280ms.createManager()->displayName(), "Parakeet EOU 120M (1280ms)");
  for (const Variant& variant :
       {Variant::parakeetUnified2080ms, Variant::parakeetUnified1120ms, Variant::parakeetUnified320ms,
        Variant::parakeetUnified640ms, Variant::parakeetUnifiedOffline15s}) {
    EXPECT_EQ(variant.createManager()->displayName(), variant.displayName());
  }
}

TEST(StreamingModelVariantCreateManager, EveryCallBuildsAnIndependentRecognizer) {
  for (const Variant& variant : Variant::allCases()) {
    const auto first = variant.createManager();
    const auto second = variant.createManager();
    EXPECT_NE(first.get(), second.get()) << variant.rawValue();
  }

  // Loading one leaves the other without models.
  namespace ts = test_support::streaming;
  const ts::StreamingScript script = ts::StreamingScript(ts::kEouBlank).word(1, {11}).word(2, {20});
  const std::map<std::int64_t, std::string> vocabulary{{11, ts::kMark + "hello"}, {20, ts::kMark + "world"}};
  const ts::SyntheticEouModels models(script, vocabulary, ts::EouLayout::ms320());
  test_support::TemporaryDirectory root;
  const auto folder = models.install(root / "320ms");

  const auto first = Variant::parakeetEou320ms.createManager();
  const auto second = Variant::parakeetEou320ms.createManager();
  std::dynamic_pointer_cast<StreamingEouAsrManager>(first)->loadModelsFrom(folder);

  const std::vector<int> codes{0, 1, 1, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<float> audio =
      test_support::audio::audioForToneCodes(codes, ts::EouLayout::ms320().frameSamples, 4 * 10080);
  first->appendAudio(test_support::audio::makeFloatBuffer({audio}, 16000));
  first->processBufferedAudio();
  EXPECT_EQ(first->finish(), "hello world");

  expectNotLoaded(Variant::parakeetEou320ms, *second);
}

}  // namespace
}  // namespace kestrelvox
