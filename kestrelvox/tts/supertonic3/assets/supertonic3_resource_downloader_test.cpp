#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>

#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_resource_downloader.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/text_file.h"
#include "test_support/supertonic3/supertonic3_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Supertonic3;
using test_support::thrown;
using Downloader = Supertonic3ResourceDownloader;
using Supertonic3ResourceDownloaderTest = test_support::supertonic3::Supertonic3HubTest;

const std::string repo = "/Kestrelworks/supertonic-3-coreml/resolve/main/";
const std::string bucket512 = "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc";

// The repository files the hub was asked for.
std::vector<std::string> fetched(const test_support::FixtureHub& hub) {
  std::vector<std::string> paths;
  for (const auto& request : hub.requests()) {
    if (request.path.rfind(repo, 0) == 0) paths.push_back(request.path.substr(repo.size()));
  }
  return paths;
}

TEST_F(Supertonic3ResourceDownloaderTest, CompleteFoldersAreUsedWithoutARequest) {
  kit.install(modelFolder(), names::requiredFiles(std::string("ane-int4")));
  const std::string log = test_support::captureLog([&] {
    EXPECT_EQ(Downloader::ensureModels(std::nullopt, "ane-int4"), modelFolder());
  });
  EXPECT_NE(log.find("Supertonic-3 assets found in cache at " + modelFolder().string()), std::string::npos) << log;
  // No voice file is there: voices are not part of the set.
  EXPECT_FALSE(fs::exists(modelFolder() / "voice_styles"));
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(Supertonic3ResourceDownloaderTest, MissingFilesFetchTheOptionsSet) {
  kit.install(modelFolder(), names::requiredFiles(std::string("ane-int4")));
  fs::remove_all(modelFolder() / bucket512);
  const std::string log = test_support::captureLog([&] {
    EXPECT_EQ(Downloader::ensureModels(std::nullopt, "ane-int4"), modelFolder());
  });
  EXPECT_NE(log.find("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(modelFolder() / bucket512 / "coremldata.bin"));

  // Another option: its model arrives, the old buckets stay.
  hub->clearRequests();
  Downloader::ensureModels(std::nullopt, "dyn-int8");
  EXPECT_FALSE(hub->requests().empty());
  EXPECT_TRUE(fs::exists(modelFolder() / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc/coremldata.bin"));
  EXPECT_TRUE(fs::exists(modelFolder() / bucket512 / "coremldata.bin"));

  // A half-written bundle counts as missing.
  fs::remove(modelFolder() / names::vocoderFile / "coremldata.bin");
  hub->clearRequests();
  Downloader::ensureModels(std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::exists(modelFolder() / names::vocoderFile / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(modelFolder() / names::vectorEstimatorFile / "coremldata.bin"));
}

TEST_F(Supertonic3ResourceDownloaderTest, VoicesOneAtATime) {
  const fs::path expected = modelFolder() / "voice_styles" / "M3.json";
  EXPECT_EQ(Downloader::downloadVoiceStyle(Supertonic3Voice::m3, std::nullopt), expected);
  EXPECT_EQ(fetched(*hub), std::vector<std::string>{"voice_styles/M3.json"});
  EXPECT_EQ(test_support::readTextFileOrEmpty(expected),
            test_support::supertonic3::SyntheticSupertonic3::voiceStyleJson(Supertonic3Voice::m3));

  hub->clearRequests();
  const Supertonic3VoiceStyle style = Downloader::loadVoiceStyle(Supertonic3Voice::m3, std::nullopt);
  EXPECT_EQ(style.name, "M3");
  EXPECT_EQ(style.ttlValues.size(), 12800u);
  EXPECT_TRUE(hub->requests().empty());

  // A present file that does not load: the loader's error, nothing fetched.
  test_support::writeTextFile(modelFolder() / "voice_styles" / "F1.json", "{}");
  const auto malformed = thrown<Supertonic3Error>([&] { Downloader::loadVoiceStyle(Supertonic3Voice::f1, std::nullopt); });
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
  // One whose style rows stop short of its dims is refused by name too.
  Supertonic3VoiceStyleData cut = Supertonic3VoiceStyleData::decode(
      test_support::supertonic3::SyntheticSupertonic3::voiceStyleJson(Supertonic3Voice::f2));
  cut.styleTtl.data[0].pop_back();
  test_support::writeTextFile(modelFolder() / "voice_styles" / "F2.json", cut.encode());
  const auto shortRows = thrown<Supertonic3Error>([&] { Downloader::loadVoiceStyle(Supertonic3Voice::f2, std::nullopt); });
  ASSERT_TRUE(shortRows);
  EXPECT_EQ(std::string(shortRows->what()), "Supertonic3 voice style load failed at " +
                                                (modelFolder() / "voice_styles" / "F2.json").string() +
                                                ": style_ttl data block 0 holds 49 rows, its dims [1, 50, 256] declare 50");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(Supertonic3ResourceDownloaderTest, ACallersFolder) {
  test_support::TemporaryDirectory mine;
  EXPECT_EQ(Downloader::ensureModels(mine.path(), "dyn-int4"), mine / "supertonic-3");
  EXPECT_TRUE(fs::exists(mine / "supertonic-3" / "VectorEstimatorVariants/VectorEstimator_int4.mlmodelc"));
  EXPECT_TRUE(fs::exists(mine / "supertonic-3" / "unicode_indexer.json"));
  EXPECT_EQ(Downloader::downloadVoiceStyle(Supertonic3Voice::f2, mine.path()),
            mine / "supertonic-3" / "voice_styles" / "F2.json");
  EXPECT_TRUE(fs::exists(mine / "supertonic-3" / "voice_styles" / "F2.json"));
  EXPECT_FALSE(fs::exists(home / "kestrelvox"));
}

TEST_F(Supertonic3ResourceDownloaderTest, Failures) {
  hub->handle(repo + "voice_styles/M3.json",
              [](const test_support::HubRequest&) { return test_support::HubAnswer::with(404, "no"); });
  const auto notFound = thrown<Supertonic3Error>([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m3, std::nullopt); });
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->kind(), Supertonic3Error::Kind::downloadFailed);
  EXPECT_EQ(std::string(notFound->what()).rfind("Supertonic3 download failed: voice M3: ", 0), 0u) << notFound->what();

  // Not in the repository's listing: nothing arrives.
  const auto absent = thrown<Supertonic3Error>([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::m5, std::nullopt); });
  ASSERT_TRUE(absent);
  EXPECT_EQ(std::string(absent->what()), "Supertonic3 download failed: voice M5 missing after download");

  HFClient::setOfflineMode(true);
  const auto offline = thrown<Supertonic3Error>([&] { Downloader::ensureModels(std::nullopt, std::nullopt); });
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->kind(), Supertonic3Error::Kind::downloadFailed);
  EXPECT_FALSE(offline->text().empty());
  const auto offlineVoice = thrown<Supertonic3Error>([&] { Downloader::downloadVoiceStyle(Supertonic3Voice::f1, std::nullopt); });
  ASSERT_TRUE(offlineVoice);
  EXPECT_EQ(std::string(offlineVoice->what()).rfind("Supertonic3 download failed: voice F1: ", 0), 0u);
  HFClient::setOfflineMode(false);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Downloader::ensureModels(std::nullopt, std::nullopt, {}, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace kestrelvox
