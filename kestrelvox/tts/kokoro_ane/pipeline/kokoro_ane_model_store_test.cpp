#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_model_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/operating_system_version.h"
#include "test_support/base/capture_log.h"
#include "test_support/kokoro/kokoro_files.h"
#include "test_support/kokoro/kokoro_hub_test.h"
#include "test_support/kokoro/synthetic_g2pw.h"
#include "test_support/kokoro/synthetic_kokoro.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::kokoro;
using Units = platform::ml::ComputeUnits;

TEST(KokoroAneComputeUnitsTest, DefaultsPresetsAndEquality) {
  {
    platform::sys::ScopedOperatingSystemVersion os({26, 5, 0});
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_).tail, Units::cpuAndGPU);
  }
  {
    platform::sys::ScopedOperatingSystemVersion os({27, 0, 0});
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), KokoroAneComputeUnits::aneTailCpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_).noise, Units::cpuOnly);
  }
  const struct {
    TtsComputeUnitPreset preset;
    Units main, tail;
  } cases[] = {
      {TtsComputeUnitPreset::allAne, Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine},
      {TtsComputeUnitPreset::cpuAndGpu, Units::cpuAndGPU, Units::cpuAndGPU},
      {TtsComputeUnitPreset::cpuOnly, Units::cpuOnly, Units::cpuOnly},
      {TtsComputeUnitPreset::aneTailGpu, Units::cpuAndNeuralEngine, Units::cpuAndGPU},
  };
  for (const auto& c : cases) {
    const KokoroAneComputeUnits units = KokoroAneComputeUnits::fromPreset(c.preset);
    for (const auto stage : allKokoroAneStages) {
      const bool tail = stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
      EXPECT_EQ(units[stage], tail ? c.tail : c.main) << rawValue(c.preset) << " " << toString(stage);
    }
  }
  KokoroAneComputeUnits changed = KokoroAneComputeUnits::aneTailGpu();
  changed.vocoder = Units::cpuOnly;
  EXPECT_NE(changed, KokoroAneComputeUnits::aneTailGpu());
  EXPECT_EQ(KokoroAneComputeUnits(), KokoroAneComputeUnits::aneTailGpu());
}

class KokoroAneModelStoreTest : public kit::KokoroHubTest {
 protected:
  kit::SyntheticKokoro stages;
};

template <typename Body>
std::string storeFailure(Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(KokoroAneModelStoreTest, FirstLoadDownloadsAndLoadsEveryStage) {
  KokoroAneComputeUnits units = KokoroAneComputeUnits::allAne();
  units.tail = Units::cpuOnly;
  KokoroAneModelStore store(std::nullopt, units, KokoroAneVariant::japanese);
  EXPECT_FALSE(store.isLoaded());
  const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
  EXPECT_TRUE(store.isLoaded());
  EXPECT_FALSE(fileRequests().empty());
  EXPECT_NE(log.find("All 7 KokoroAne models loaded in "), std::string::npos) << log;
  EXPECT_NE(log.find("Loaded vocab (" + std::to_string(kit::kitVocab().size()) + " entries)"), std::string::npos) << log;
  for (const auto stage : allKokoroAneStages) {
    const auto& configuration = store.model(stage).configuration();
    EXPECT_EQ(configuration.computeUnits, units[stage]) << toString(stage);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_EQ(store.voicePack("jf_alpha")->storage(), test_support::kokoro::voicePackValues(kit::voiceSeed("jf_alpha")));

  hub->clearRequests();
  store.loadIfNeeded();
  // A loaded pack is kept: its file is not read again.
  const auto first = store.voicePack("jm_kumo");
  fs::remove(repoFolder("ANE-ja") / "voices" / "jm_kumo.bin");
  EXPECT_EQ(store.voicePack("jm_kumo"), first);
  EXPECT_TRUE(hub->requests().empty());

  store.cleanup();
  EXPECT_FALSE(store.isLoaded());
  EXPECT_EQ(storeFailure([&] { store.model(KokoroAneStage::albert); }),
            "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
  store.loadIfNeeded();
  EXPECT_TRUE(store.isLoaded());
}

TEST_F(KokoroAneModelStoreTest, DefaultVoiceFailureLeavesTheStoreLoaded) {
  kit::installVariantFolder(repoFolder("ANE"), "ANE", options);
  std::ofstream(repoFolder("ANE") / "af_heart.bin", std::ios::binary) << "0123456789";
  KokoroAneModelStore store(std::nullopt, {}, KokoroAneVariant::english);
  EXPECT_EQ(storeFailure([&] { store.loadIfNeeded(); }),
            "KokoroAne voice pack is invalid: file size 10 is not a multiple of sizeof(Float)=4");
  EXPECT_TRUE(store.isLoaded());
  EXPECT_NO_THROW(store.loadIfNeeded());
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroAneModelStoreTest, EmptyStoreErrors) {
  KokoroAneModelStore mandarin(std::nullopt, {}, KokoroAneVariant::mandarin);
  KokoroAneModelStore japanese(std::nullopt, {}, KokoroAneVariant::japanese);
  const std::string prefix = "KokoroAne model '";
  EXPECT_EQ(storeFailure([&] { mandarin.vocabulary(); }), prefix + "vocab.json' not loaded. Call initialize() first.");
  EXPECT_EQ(storeFailure([&] { mandarin.voicePack("zf_001"); }),
            prefix + "voice pack (repo not initialized)' not loaded. Call initialize() first.");
  EXPECT_EQ(storeFailure([&] { mandarin.mandarinG2PPipeline(); }),
            prefix + "Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
  japanese.loadIfNeeded();
  EXPECT_EQ(storeFailure([&] { japanese.mandarinG2PPipeline(); }),
            "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
}

TEST_F(KokoroAneModelStoreTest, MandarinPipeline) {
  kit::SyntheticG2pw g2pw;
  options.g2pw = &g2pw;
  serve();
  {
    KokoroAneModelStore store(std::nullopt, {}, KokoroAneVariant::mandarin);
    store.loadIfNeeded();
    const std::string log = test_support::captureLog([&] { store.mandarinG2PPipeline(); });
    EXPECT_NE(log.find("jieba=true, g2pw=on)"), std::string::npos) << log;
  }
  // Without the polyphone files the pipeline builds all the same and reads
  // polyphones from the dictionary.
  fs::remove_all(repoFolder("ANE-zh") / "g2pw");
  fs::remove_all(repoFolder("ANE-zh") / "g2p");
  hub->script(resolvePath("ANE-zh/g2pw/vocab.txt"), {test_support::HubAnswer::with(404)});
  kit::installVariantFolder(repoFolder("ANE-zh"), "ANE-zh", options);
  fs::remove_all(repoFolder("ANE-zh") / "g2pw" / "vocab.txt");
  KokoroAneModelStore store(std::nullopt, {}, KokoroAneVariant::mandarin);
  store.loadIfNeeded();
  std::optional<MandarinG2P> before;
  const std::string log = test_support::captureLog([&] { before = store.mandarinG2PPipeline(); });
  EXPECT_NE(log.find("jieba=true, g2pw=off)"), std::string::npos) << log;
  EXPECT_FALSE(before->g2pw());
  EXPECT_FALSE(before->phonemize("银行").empty());

  // A lexicon set afterwards reaches the next copy, without a rebuild.
  store.setMandarinCustomLexicon(MandarinCustomLexicon::fromStrings({{"银行", {"yin2", "hang2"}}}));
  hub->clearRequests();
  const MandarinG2P after = store.mandarinG2PPipeline();
  EXPECT_EQ(after.customLexicon().count(), 1u);
  EXPECT_EQ(before->customLexicon().count(), 0u);
  EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace kestrelvox
