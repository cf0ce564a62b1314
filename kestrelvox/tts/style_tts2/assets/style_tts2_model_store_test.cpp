#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_model_store.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/style_tts2/style_tts2_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::StyleTTS2;
using test_support::style_tts2::thrown;
using test_support::style_tts2::thrownKind;
using Units = ml::ComputeUnits;

using StyleTTS2ModelStoreTest = test_support::style_tts2::StyleTTS2HubTest;

TEST_F(StyleTTS2ModelStoreTest, BucketsAreFetchedAndLoadedOnce) {
  StyleTTS2ModelStore store(std::nullopt, Units::all);
  const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
  const fs::path folder = home / "kestrelvox" / "Models" / "styletts2";
  EXPECT_NE(log.find("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026"), std::string::npos) << log;
  EXPECT_NE(log.find("Loaded " + names::decoderUpsampleFile), std::string::npos) << log;
  EXPECT_NE(log.find("StyleTTS2 default models loaded in "), std::string::npos) << log;
  EXPECT_EQ(store.repoDir(), folder);
  EXPECT_FALSE(fs::exists(folder / names::bertT64File));

  EXPECT_EQ(store.bertModel(57), store.bert());
  EXPECT_EQ(store.samplerModel(57), store.fusedDiffusionSampler());
  const ml::Model bucket = store.bertModel(58);
  EXPECT_EQ(bucket.bundlePath().filename(), names::bertT64File);
  EXPECT_TRUE(fs::exists(folder / names::fusedDiffusionSamplerT64File));
  hub->clearRequests();
  EXPECT_EQ(store.bertModel(60), bucket);
  EXPECT_EQ(store.samplerModel(64).bundlePath().filename(), names::fusedDiffusionSamplerT64File);
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(kit.program(names::bertT64File).loadCount(), 1);
  EXPECT_EQ(store.samplerModel(256).bundlePath().filename(), names::fusedDiffusionSamplerT256File);

  const auto tooMany = thrown<StyleTTS2Error>([&] { store.bertModel(257); });
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(std::string(tooMany->what()), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(129), 256);
}

TEST_F(StyleTTS2ModelStoreTest, ComputeUnitsPerBundle) {
  const struct {
    const std::string* bundle;
    Units units;
  } table[] = {
      {&names::textEncoderFile, Units::cpuOnly},
      {&names::bertFile, Units::all},
      {&names::refEncoderFile, Units::cpuAndGPU},
      {&names::fusedDiffusionSamplerFile, Units::all},
      {&names::durationPredictorFile, Units::cpuOnly},
      {&names::fusedF0nHarSourceFile, Units::cpuOnly},
      {&names::decoderPreFile, Units::cpuAndNeuralEngine},
      {&names::decoderUpsampleFile, Units::cpuOnly},
  };
  for (const Units setting : {Units::cpuAndNeuralEngine, Units::cpuOnly}) {
    StyleTTS2ModelStore store(home / "models", setting);
    store.loadIfNeeded();
    const ml::Model models[] = {store.textEncoder(),       store.bert(),
                                store.refEncoder(),        store.fusedDiffusionSampler(),
                                store.durationPredictor(), store.fusedF0nHarSource(),
                                store.decoderPre(),        store.decoderUpsample()};
    for (std::size_t i = 0; i < std::size(table); ++i) {
      EXPECT_EQ(models[i].bundlePath().filename(), *table[i].bundle);
      const Units expected = setting == Units::cpuOnly ? Units::cpuOnly : table[i].units;
      EXPECT_EQ(models[i].configuration().computeUnits, expected) << *table[i].bundle;
    }
    const Units bucketUnits = setting == Units::cpuOnly ? Units::cpuOnly : Units::all;
    EXPECT_EQ(store.bertModel(100).configuration().computeUnits, bucketUnits);
    EXPECT_EQ(store.samplerModel(100).configuration().computeUnits, bucketUnits);
  }
}

TEST_F(StyleTTS2ModelStoreTest, FailuresAndUnload) {
  StyleTTS2ModelStore store(std::nullopt, Units::all);
  EXPECT_EQ(thrownKind<StyleTTS2Error>([&] { store.textEncoder(); }), StyleTTS2Error::Kind::notInitialized);
  EXPECT_EQ(thrownKind<StyleTTS2Error>([&] { store.bertModel(58); }), StyleTTS2Error::Kind::notInitialized);
  EXPECT_EQ(thrownKind<StyleTTS2Error>([&] { store.repoDir(); }), StyleTTS2Error::Kind::notInitialized);

  kit.program(names::decoderPreFile).failLoads(ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  const auto corrupted = thrown<StyleTTS2Error>([&] { store.loadIfNeeded(); });
  ASSERT_TRUE(corrupted);
  EXPECT_EQ(std::string(corrupted->what()), "StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (bad weights)");
  EXPECT_NO_THROW(store.fusedF0nHarSource());  // loaded before the failing bundle
  EXPECT_EQ(thrownKind<StyleTTS2Error>([&] { store.decoderPre(); }), StyleTTS2Error::Kind::notInitialized);
  kit.program(names::decoderPreFile).failLoads(std::nullopt);

  StyleTTS2ModelStore fresh(std::nullopt, Units::all);
  fresh.loadIfNeeded();
  fresh.bertModel(58);
  fresh.unload();
  const std::vector<std::function<void()>> accessors{
      [&] { fresh.textEncoder(); },       [&] { fresh.bert(); },
      [&] { fresh.refEncoder(); },        [&] { fresh.fusedDiffusionSampler(); },
      [&] { fresh.durationPredictor(); }, [&] { fresh.fusedF0nHarSource(); },
      [&] { fresh.decoderPre(); },        [&] { fresh.decoderUpsample(); },
      [&] { fresh.bertModel(10); },       [&] { fresh.samplerModel(57); },
  };
  for (const auto& accessor : accessors) EXPECT_EQ(thrownKind<StyleTTS2Error>(accessor), StyleTTS2Error::Kind::notInitialized);
  const int loads = kit.program(names::textEncoderFile).loadCount();
  fresh.loadIfNeeded();
  EXPECT_EQ(kit.program(names::textEncoderFile).loadCount(), loads + 1);
  EXPECT_NO_THROW(fresh.decoderUpsample());
  // The bucket is loaded again after an unload.
  const int bucketLoads = kit.program(names::bertT64File).loadCount();
  fresh.bertModel(58);
  EXPECT_EQ(kit.program(names::bertT64File).loadCount(), bucketLoads + 1);
}

TEST_F(StyleTTS2ModelStoreTest, ACancelledDownloadIsACancellation) {
  StyleTTS2ModelStore store(std::nullopt, Units::all);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(store.loadIfNeeded(stop.get_token()), CancellationError);
  EXPECT_EQ(thrownKind<StyleTTS2Error>([&] { store.textEncoder(); }), StyleTTS2Error::Kind::notInitialized);
}

}  // namespace
}  // namespace kestrelvox
