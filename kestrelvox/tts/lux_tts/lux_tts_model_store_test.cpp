#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_model_store.h"
#include "kestrelvox/tts/lux_tts/lux_tts_resource_downloader.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/lux_tts/lux_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::LuxTts;
using test_support::thrown;
using test_support::thrownKind;
using Units = ml::ComputeUnits;

using LuxTtsResourceDownloaderTest = test_support::lux_tts::LuxTtsHubTest;
using LuxTtsModelStoreTest = test_support::lux_tts::LuxTtsHubTest;

TEST_F(LuxTtsResourceDownloaderTest, CompleteFolderMakesNoRequest) {
  kit.install(modelFolder());
  fs::path folder;
  const std::string log = test_support::captureLog([&] { folder = LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu"); });
  EXPECT_EQ(folder, modelFolder());
  EXPECT_NE(log.find("LuxTTS assets found in cache at " + modelFolder().string()), std::string::npos) << log;
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(LuxTtsResourceDownloaderTest, MissingOrIncompleteFilesBringTheDownload) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages{
      {"config.json missing", [](const fs::path& folder) { fs::remove(folder / names::configFile); }},
      {"the other variant's decoder only", [](const fs::path& folder) { fs::remove_all(folder / "ane"); }},
      {"no coremldata.bin",
       [](const fs::path& folder) { fs::remove(folder / names::vocoder555File / "coremldata.bin"); }},
      {"a leftover partial file",
       [](const fs::path& folder) {
         test_support::writeTextFile(folder / names::fmDecoderFile("ane") / "weight.bin.partial", "x");
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    const fs::path root = home / name;
    kit.install(root / "luxtts");
    damage(root / "luxtts");
    hub->clearRequests();
    std::string log = test_support::captureLog([&] { LuxTtsResourceDownloader::ensureModels(root, "ane"); });
    EXPECT_NE(log.find("Downloading LuxTTS CoreML assets (ane/) from HuggingFace\u2026"), std::string::npos) << log;
    EXPECT_FALSE(hub->requests().empty());
    for (const std::string& file : names::requiredFiles(std::string("ane"))) {
      EXPECT_TRUE(fs::exists(root / "luxtts" / file)) << file;
    }
  }
  // The "gpu" folder does not need the "ane" models.
  kit.install(home / "gpu-only" / "luxtts");
  fs::remove_all(home / "gpu-only" / "luxtts" / "ane");
  hub->clearRequests();
  LuxTtsResourceDownloader::ensureModels(home / "gpu-only", "gpu");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(LuxTtsResourceDownloaderTest, HubFailuresAndCancellation) {
  HFClient::setOfflineMode(true);
  const auto offline = thrown<LuxTtsError>([&] { LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu"); });
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->kind(), LuxTtsError::Kind::downloadFailed);
  EXPECT_EQ(std::string(offline->what()).rfind("LuxTTS model download failed: ", 0), 0u) << offline->what();
  HFClient::setOfflineMode(false);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu", {}, stop.get_token()), CancellationError);
}

TEST_F(LuxTtsModelStoreTest, LoadsTheVariantAndItsComputeUnits) {
  const struct {
    std::string variant;
    std::optional<Units> override;
    Units models;
    Units vocoders;
  } table[] = {
      {"gpu", std::nullopt, Units::cpuAndGPU, Units::cpuAndGPU},
      {"ane", std::nullopt, Units::cpuAndNeuralEngine, Units::cpuAndGPU},
      {"ane", Units::cpuOnly, Units::cpuOnly, Units::cpuOnly},
      {"gpu", Units::all, Units::all, Units::all},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.variant);
    LuxTtsModelStore store(std::nullopt, row.variant, row.override);
    const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
    EXPECT_NE(log.find("Loading LuxTTS CoreML models (" + row.variant + "/) from " + modelFolder().string() + "\u2026"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LuxTTS models loaded in "), std::string::npos) << log;
    EXPECT_EQ(store.textEncoder().bundlePath(), modelFolder() / names::textEncoderFile(row.variant));
    EXPECT_EQ(store.fmDecoder().bundlePath(), modelFolder() / names::fmDecoderFile(row.variant));
    EXPECT_EQ(store.textEncoder().configuration().computeUnits, row.models);
    EXPECT_EQ(store.fmDecoder().configuration().computeUnits, row.models);
    EXPECT_EQ(store.vocoder(282).configuration().computeUnits, row.vocoders);
    EXPECT_EQ(store.vocoder(555).configuration().computeUnits, row.vocoders);
    EXPECT_EQ(store.tokenizer()->padId(), 0);
  }
}

TEST_F(LuxTtsModelStoreTest, VocodersLoadOnceOnDemand) {
  LuxTtsModelStore store(std::nullopt, "gpu");
  EXPECT_EQ(thrownKind<LuxTtsError>([&] { store.vocoder(282); }), LuxTtsError::Kind::notInitialized);
  store.loadIfNeeded();
  EXPECT_EQ(kit.program(names::vocoder555File).loadCount(), 0);
  std::optional<ml::Model> first, second;
  const std::string log = test_support::captureLog([&] {
    first = store.vocoder(555);
    second = store.vocoder(555);
  });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->bundlePath(), modelFolder() / names::vocoder555File);
  EXPECT_EQ(kit.program(names::vocoder555File).loadCount(), 1);
  const std::string loaded = "Loaded vocoder/Vocoder555.mlmodelc";
  const std::size_t at = log.find(loaded);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(loaded, at + 1), std::string::npos) << log;
  // Any other bucket is the larger vocoder.
  EXPECT_EQ(store.vocoder(300).bundlePath(), modelFolder() / names::vocoder555File);
  EXPECT_EQ(store.vocoder(282).bundlePath(), modelFolder() / names::vocoder282File);
}

TEST_F(LuxTtsModelStoreTest, LoadFailures) {
  {
    // The decoder disappears after the folder was found complete.
    kit.program(names::textEncoderFile("gpu")).setLoadHook([this] {
      fs::remove_all(modelFolder() / names::fmDecoderFile("gpu"));
    });
    LuxTtsModelStore store(std::nullopt, "gpu");
    const auto missing = thrown<LuxTtsError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::string(missing->what()), "LuxTTS model file not found: gpu/FmDecoder.mlmodelc");
    kit.program(names::textEncoderFile("gpu")).setLoadHook({});
  }
  {
    kit.program(names::fmDecoderFile("ane")).failLoads(ml::ModelLoadError::Kind::corruptBundle, "bad weights");
    LuxTtsModelStore store(std::nullopt, "ane");
    const auto corrupted = thrown<LuxTtsError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(corrupted);
    EXPECT_EQ(std::string(corrupted->what()), "LuxTTS model ane/FmDecoder.mlmodelc failed to load: bad weights");
    kit.program(names::fmDecoderFile("ane")).failLoads(std::nullopt);
  }
  {
    test_support::writeTextFile(modelFolder() / names::tokensFile, "_\t0\na\t1\na\t2\n");
    LuxTtsModelStore store(std::nullopt, "ane");
    const auto broken = thrown<LuxTtsError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(std::string(broken->what()), "LuxTTS tokenizer failure: duplicate token: a");
    EXPECT_EQ(thrownKind<LuxTtsError>([&] { store.tokenizer(); }), LuxTtsError::Kind::notInitialized);
  }
  {
    LuxTtsModelStore store(std::nullopt, "gpu");
    std::stop_source stop;
    stop.request_stop();
    fs::remove_all(modelFolder());
    EXPECT_THROW(store.loadIfNeeded({}, stop.get_token()), CancellationError);
  }
}

TEST_F(LuxTtsModelStoreTest, UnloadForgetsTheModels) {
  LuxTtsModelStore store(std::nullopt, "gpu");
  const std::vector<std::function<void()>> accessors{
      [&] { store.textEncoder(); }, [&] { store.fmDecoder(); }, [&] { store.tokenizer(); }};
  for (const auto& accessor : accessors) EXPECT_EQ(thrownKind<LuxTtsError>(accessor), LuxTtsError::Kind::notInitialized);
  store.loadIfNeeded();
  store.vocoder(282);
  const int loads = kit.program(names::textEncoderFile("gpu")).loadCount();
  store.loadIfNeeded();
  EXPECT_EQ(kit.program(names::textEncoderFile("gpu")).loadCount(), loads);

  store.unload();
  for (const auto& accessor : accessors) EXPECT_EQ(thrownKind<LuxTtsError>(accessor), LuxTtsError::Kind::notInitialized);
  // The folder stays known: the vocoder loads again from it.
  store.vocoder(282);
  EXPECT_EQ(kit.program(names::vocoder282File).loadCount(), 2);
  hub->clearRequests();
  store.loadIfNeeded();
  EXPECT_EQ(kit.program(names::textEncoderFile("gpu")).loadCount(), loads + 1);
  EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace kestrelvox
