#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>

#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_resource_downloader.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/style_tts2/style_tts2_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::StyleTTS2;
using test_support::style_tts2::thrown;
using test_support::style_tts2::thrownKind;
using Downloader = StyleTTS2ResourceDownloader;

using StyleTTS2ResourceDownloaderTest = test_support::style_tts2::StyleTTS2HubTest;

TEST_F(StyleTTS2ResourceDownloaderTest, CompleteBaseSetIsUsedWithoutARequest) {
  kit.install(baseFolder(), names::requiredModels());
  const std::string log = test_support::captureLog([&] { EXPECT_EQ(Downloader::ensureDefaultModels(std::nullopt), baseFolder()); });
  EXPECT_NE(log.find("StyleTTS2 default models found in cache at " + baseFolder().string()), std::string::npos) << log;
  EXPECT_TRUE(hub->requests().empty());
}

// A bundle an interrupted download left behind is fetched again, like a
// missing one.
TEST_F(StyleTTS2ResourceDownloaderTest, MissingOrIncompleteBundlesFetchTheBaseSet) {
  const fs::path last = baseFolder() / names::decoderUpsampleFile;
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"missing", [&] { fs::remove_all(last); }},
      {"no coremldata.bin", [&] { fs::remove(last / "coremldata.bin"); }},
      {"a leftover partial file", [&] { std::ofstream(last / "weights.bin.partial") << "half"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(baseFolder());
    kit.install(baseFolder(), names::requiredModels());
    c.damage();
    hub->clearRequests();
    const std::string log = test_support::captureLog([&] { EXPECT_EQ(Downloader::ensureDefaultModels(std::nullopt), baseFolder()); });
    EXPECT_NE(log.find("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"), std::string::npos)
        << c.name << log;
    EXPECT_FALSE(hub->requests().empty()) << c.name;
    EXPECT_TRUE(fs::exists(last / "coremldata.bin")) << c.name;
  }
}

TEST_F(StyleTTS2ResourceDownloaderTest, Buckets) {
  const fs::path nowhere = home / "nowhere" / "styletts2";
  const auto error = thrown<StyleTTS2Error>([&] { Downloader::ensureBucket(100, nowhere); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::noBucketAvailable);
  EXPECT_EQ(error->tokenCount(), 100);
  EXPECT_FALSE(fs::exists(home / "nowhere"));
  EXPECT_TRUE(hub->requests().empty());

  kit.install(baseFolder(), {names::bertT64File});
  const std::string log = test_support::captureLog([&] { Downloader::ensureBucket(64, baseFolder()); });
  EXPECT_NE(log.find("Fetching StyleTTS2 bucket T=64 (1 bundles)"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(baseFolder() / names::fusedDiffusionSamplerT64File / "coremldata.bin"));
  bool otherBundle = false;
  for (const auto& request : hub->requests()) {
    if (request.path.find("/resolve/") != std::string::npos && request.path.find("_t64.mlmodelc") == std::string::npos) {
      otherBundle = true;
    }
  }
  EXPECT_FALSE(otherBundle) << "only the bucket's bundles are fetched";

  hub->clearRequests();
  Downloader::ensureBucket(64, baseFolder());
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(StyleTTS2ResourceDownloaderTest, ACallersFolderTakesTheModelsButNotTheLexicon) {
  test_support::g2p::SyntheticG2P g2p;
  test_support::g2p::serveKokoro(*hub, g2p, std::string(R"({"lower": {"a": ["ə"]}, "caseSensitive": {}})"));
  const fs::path root = home / "x";
  EXPECT_EQ(Downloader::ensureDefaultModels(root), root / "styletts2");
  EXPECT_TRUE(fs::exists(root / "styletts2" / names::textEncoderFile / "coremldata.bin"));
  Downloader::ensureG2PAssets(root);
  for (const std::string& name : ModelNames::G2P::requiredModels()) EXPECT_TRUE(fs::exists(root / "kokoro" / name)) << name;
  EXPECT_EQ(Downloader::ensureLexiconCache(), defaultRoot() / "kokoro");
  EXPECT_TRUE(fs::exists(defaultRoot() / "kokoro" / "us_lexicon_cache.json"));
  EXPECT_FALSE(fs::exists(defaultRoot() / "styletts2"));

  hub->clearRequests();
  Downloader::ensureG2PAssets(root);
  EXPECT_EQ(Downloader::ensureLexiconCache(), defaultRoot() / "kokoro");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(StyleTTS2ResourceDownloaderTest, LexiconFailures) {
  const auto error = thrown<StyleTTS2Error>([&] { Downloader::ensureLexiconCache(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::downloadFailed);
  EXPECT_EQ(std::string(error->what()).rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u) << error->what();
  EXPECT_NE(std::string(error->what()).find("404"), std::string::npos) << error->what();
  EXPECT_TRUE(fs::is_directory(defaultRoot() / "kokoro"));
  EXPECT_FALSE(fs::exists(defaultRoot() / "kokoro" / "us_lexicon_cache.json"));
}

TEST_F(StyleTTS2ResourceDownloaderTest, HubFailuresAndCancellation) {
  HFClient::setOfflineMode(true);
  const auto offline = thrown<StyleTTS2Error>([&] { Downloader::ensureDefaultModels(std::nullopt); });
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->kind(), StyleTTS2Error::Kind::downloadFailed);
  EXPECT_FALSE(offline->text().empty());
  const auto g2p = thrown<StyleTTS2Error>([&] { Downloader::ensureG2PAssets(std::nullopt); });
  ASSERT_TRUE(g2p);
  EXPECT_EQ(std::string(g2p->what()).rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0), 0u) << g2p->what();
  kit.install(baseFolder(), {names::bertT128File});
  const auto bucket = thrown<StyleTTS2Error>([&] { Downloader::ensureBucket(128, baseFolder()); });
  ASSERT_TRUE(bucket);
  EXPECT_EQ(std::string(bucket->what()).rfind("StyleTTS2 download failed: bucket T=128 \u2014 ", 0), 0u) << bucket->what();
  HFClient::setOfflineMode(false);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Downloader::ensureDefaultModels(std::nullopt, {}, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace kestrelvox
