#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/quenlet/assets/quenlet_model_store.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/thrown.h"
#include "test_support/quenlet/quenlet_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Quenlet;
using test_support::thrown;

class QuenletModelStoreTest : public test_support::quenlet::QuenletHubTest {
 protected:
  std::string errorText(const std::function<void()>& body) {
    const auto error = thrown<QuenletError>(body);
    return error ? error->what() : "";
  }
};

TEST_F(QuenletModelStoreTest, DownloadsThenLoadsBucketsOnFirstUse) {
  QuenletModelStore store(QuenletVariant::micro, std::nullopt, ml::ComputeUnits::cpuAndGPU);
  const std::string notInitialized = "Quenlet backend is not initialized; call initialize() first.";
  EXPECT_EQ(errorText([&] { store.encoder(); }), notInitialized);
  EXPECT_EQ(errorText([&] { store.synthesizer(10); }), notInitialized);

  const fs::path folder = repoFolder(QuenletVariant::micro);
  const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
  EXPECT_NE(log.find("Downloading Quenlet micro CoreML models from HuggingFace\u2026"), std::string::npos) << log;
  EXPECT_NE(log.find("Quenlet micro encoder loaded from " + folder.string()), std::string::npos) << log;
  EXPECT_EQ(store.encoder().bundlePath(), folder / names::encoderFile);
  EXPECT_EQ(store.encoder().configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(kit.program(QuenletVariant::micro, names::synthesizerFile(256)).loadCount(), 0);

  const struct {
    std::int64_t frames;
    int bucket;
  } cases[] = {{1, 256}, {256, 256}, {257, 384}, {1024, 1024}, {1025, 2048}, {2048, 2048}};
  for (const auto& c : cases) {
    const QuenletModelStore::BucketModel found = store.synthesizer(c.frames);
    EXPECT_EQ(found.bucket, c.bucket) << c.frames;
    EXPECT_EQ(found.model.bundlePath().filename(), names::synthesizerFile(c.bucket)) << c.frames;
  }
  EXPECT_EQ(kit.program(QuenletVariant::micro, names::synthesizerFile(256)).loadCount(), 1);
  const auto overflow = thrown<QuenletError>([&] { store.synthesizer(2049); });
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->kind(), QuenletError::Kind::durationOverflow);
  EXPECT_EQ(overflow->frames(), 2049);
  EXPECT_EQ(overflow->maxFrames(), 2048);

  store.unload();
  EXPECT_EQ(errorText([&] { store.encoder(); }), notInitialized);
  store.loadIfNeeded();
  EXPECT_EQ(kit.program(QuenletVariant::micro, names::encoderFile).loadCount(), 2);
}

// Only a complete set of nine bundles is taken from the cache: a missing
// bundle, or one left half-written, fetches the repository again.
TEST_F(QuenletModelStoreTest, CacheOnlyWhenEveryBundleIsComplete) {
  const fs::path folder = repoFolder(QuenletVariant::nano);
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"all nine", [] {}},
      {"eight", [&] { fs::remove_all(folder / names::synthesizerFile(640)); }},
      {"no coremldata.bin", [&] { fs::remove(folder / names::encoderFile / "coremldata.bin"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(defaultRoot());
    kit.install(QuenletVariant::nano, folder);
    c.damage();
    hub->clearRequests();
    QuenletModelStore store(QuenletVariant::nano, std::nullopt, ml::ComputeUnits::all);
    const std::string log = test_support::captureLog([&] { store.loadIfNeeded(); });
    const bool cached = std::string(c.name) == "all nine";
    EXPECT_EQ(hub->requests().empty(), cached) << c.name;
    EXPECT_EQ(log.find("Quenlet nano models found in cache at " + folder.string()) != std::string::npos, cached)
        << c.name << log;
    EXPECT_TRUE(fs::exists(folder / names::synthesizerFile(640) / "coremldata.bin")) << c.name;
    EXPECT_TRUE(fs::exists(folder / names::encoderFile / "coremldata.bin")) << c.name;
  }
}

TEST_F(QuenletModelStoreTest, ACallersFolderReplacesTheSharedRoot) {
  const fs::path base = home / "elsewhere";
  QuenletModelStore store(QuenletVariant::nano, base, ml::ComputeUnits::all);
  store.loadIfNeeded();
  EXPECT_EQ(store.encoder().bundlePath(), base / "quenlet-v2-coreml" / "nano" / names::encoderFile);
  EXPECT_FALSE(fs::exists(defaultRoot() / "quenlet-v2-coreml"));
}

TEST_F(QuenletModelStoreTest, FailuresAndRecovery) {
  HFClient::setOfflineMode(true);
  QuenletModelStore offline(QuenletVariant::micro, std::nullopt, ml::ComputeUnits::all);
  EXPECT_EQ(errorText([&] { offline.loadIfNeeded(); }).rfind("Quenlet model download failed: ", 0), 0u);
  HFClient::setOfflineMode(false);

  auto& encoder = kit.program(QuenletVariant::micro, names::encoderFile);
  encoder.failLoads(ml::ModelLoadError::Kind::corruptBundle, "bad weights");
  QuenletModelStore store(QuenletVariant::micro, std::nullopt, ml::ComputeUnits::all);
  const std::string corrupted = errorText([&] { store.loadIfNeeded(); });
  EXPECT_EQ(corrupted.rfind("Quenlet model encoder.mlmodelc failed to load: ", 0), 0u) << corrupted;
  EXPECT_NE(corrupted.find("bad weights"), std::string::npos) << corrupted;
  encoder.failLoads(std::nullopt);
  store.loadIfNeeded();

  // A bucket removed after the encoder loaded fails on its first request;
  // the others still work, and it loads once it is back.
  const fs::path folder = repoFolder(QuenletVariant::micro);
  fs::rename(folder / names::synthesizerFile(512), home / "moved");
  EXPECT_EQ(errorText([&] { store.synthesizer(500); }), "Quenlet model file not found: synthesizer_f512.mlmodelc");
  EXPECT_EQ(store.synthesizer(300).bucket, 384);
  fs::rename(home / "moved", folder / names::synthesizerFile(512));
  EXPECT_EQ(store.synthesizer(500).bucket, 512);
}

TEST_F(QuenletModelStoreTest, OverlappingRequestsLoadABucketOnce) {
  QuenletModelStore store(QuenletVariant::micro, std::nullopt, ml::ComputeUnits::all);
  store.loadIfNeeded();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store.synthesizer(700); });
  threads.clear();
  EXPECT_EQ(kit.program(QuenletVariant::micro, names::synthesizerFile(768)).loadCount(), 1);
}

}  // namespace
}  // namespace kestrelvox
