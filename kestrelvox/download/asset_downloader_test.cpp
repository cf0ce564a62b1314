#include "kestrelvox/download/asset_downloader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>

#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "test_support/hub/fixture_hub.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::HubAnswer;

using platform::sys::readFile;

class AssetDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = scratch.path();
  }

  AssetDownloader::Descriptor descriptor(const std::string& path, AssetDownloader::TransferMode mode,
                                         bool skipIfExists = false) {
    return {path, hub.baseUrl() + "/" + path, folder / "assets" / path, skipIfExists, std::move(mode)};
  }

  // Names in the destination folder, so stray temporary files show.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "assets")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::FixtureHub hub;
  test_support::TemporaryDirectory scratch;
  fs::path folder;
  AppLogger logger{"Test"};
};

TEST_F(AssetDownloaderTest, BothModesReplaceAnExistingFileWithoutLosingIt) {
  for (auto mode : {AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover()),
                    AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())}) {
    hub.script("/voice.bin", {HubAnswer::with(200, "new voice")});
    fs::create_directories(folder / "assets");
    std::ofstream(folder / "assets/voice.bin") << "old voice";
    EXPECT_EQ(AssetDownloader::ensure(descriptor("voice.bin", mode), {}, logger), folder / "assets/voice.bin");
    EXPECT_EQ(readFile(folder / "assets/voice.bin"), "new voice");
    EXPECT_EQ(entries(), std::vector<std::string>{"voice.bin"});

    // A failed transfer leaves the old file as it was.
    hub.script("/voice.bin", {HubAnswer::with(404, "Not found")});
    try {
      AssetDownloader::ensure(descriptor("voice.bin", mode), {}, logger);
      FAIL();
    } catch (const AssetDownloader::Error& error) {
      EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading voice.bin");
      EXPECT_EQ(error.statusCode(), 404);
    }
    EXPECT_EQ(readFile(folder / "assets/voice.bin"), "new voice");
    EXPECT_EQ(entries(), std::vector<std::string>{"voice.bin"});
    fs::remove_all(folder / "assets");
  }
}

TEST_F(AssetDownloaderTest, ExistingDestinationIsKeptWhenAskedAndMoverFailuresPassOut) {
  fs::create_directories(folder / "assets");
  std::ofstream(folder / "assets/lexicon.txt") << "kept";
  const auto skipping = descriptor("lexicon.txt", AssetDownloader::TransferMode::file({}), true);
  EXPECT_EQ(AssetDownloader::ensure(skipping, {}, logger), folder / "assets/lexicon.txt");
  EXPECT_TRUE(hub.requests().empty());

  hub.script("/config.json", {HubAnswer::with(200, "{}")});
  const auto failing = descriptor("config.json", AssetDownloader::TransferMode::file([](const fs::path&, const fs::path&) {
    throw std::runtime_error("mover refused");
  }));
  EXPECT_THROW(
      try { AssetDownloader::ensure(failing, {}, logger); } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "mover refused");
        throw;
      },
      std::runtime_error);
  EXPECT_EQ(entries(), std::vector<std::string>{"lexicon.txt"});
}

TEST_F(AssetDownloaderTest, DefaultMoverReplacesAFolderAndCrossesFileSystems) {
  // A folder where the file belongs is replaced only once the new file is in place.
  fs::create_directories(folder / "assets/voice.bin/inner");
  const fs::path fresh = folder / "fresh.bin";
  std::ofstream(fresh) << "fresh";
  AssetDownloader::defaultFileMover()(fresh, folder / "assets/voice.bin");
  EXPECT_EQ(readFile(folder / "assets/voice.bin"), "fresh");
  EXPECT_EQ(entries(), std::vector<std::string>{"voice.bin"});
  EXPECT_FALSE(fs::exists(fresh));

  // A move that fails leaves the old file in place.
  EXPECT_THROW(AssetDownloader::defaultFileMover()(folder / "vanished.bin", folder / "assets/voice.bin"),
               fs::filesystem_error);
  EXPECT_EQ(readFile(folder / "assets/voice.bin"), "fresh");

  // The temporary folder may lie on another file system; either way the
  // file arrives whole.
  const fs::path elsewhere = fs::path("/dev/shm").string() + "/kv-asset-" + Uuid::random().toString();
  const fs::path from = fs::exists("/dev/shm") ? elsewhere : folder / "other.bin";
  std::ofstream(from) << "moved";
  AssetDownloader::defaultFileMover()(from, folder / "assets/voice.bin");
  EXPECT_EQ(readFile(folder / "assets/voice.bin"), "moved");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(entries(), std::vector<std::string>{"voice.bin"});
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyOfASuccess) {
  hub.script("/feed.json", {HubAnswer::with(200, "[1]"), HubAnswer::with(500, "")});
  EXPECT_EQ(AssetDownloader::fetchData(hub.baseUrl() + "/feed.json", "feed", {}, logger), "[1]");
  try {
    AssetDownloader::fetchData(hub.baseUrl() + "/feed.json", "feed", {}, logger);
    FAIL();
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.statusCode(), 500);
    EXPECT_EQ(error.description(), "feed");
  }
}

TEST_F(AssetDownloaderTest, StoppedTransfersEndAsACancellation) {
  fs::create_directories(folder / "assets");
  std::ofstream(folder / "assets/voice.bin") << "old voice";
  const std::string url = hub.baseUrl() + "/voice.bin";
  const std::vector<std::pair<const char*, std::function<void(std::stop_token)>>> transfers = {
      {"asset through a file",
       [&](std::stop_token token) {
         AssetDownloader::ensure(
             descriptor("voice.bin", AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())), {},
             logger, token);
       }},
      {"asset through memory",
       [&](std::stop_token token) {
         AssetDownloader::ensure(
             descriptor("voice.bin", AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())), {},
             logger, token);
       }},
      {"asset fetched into memory",
       [&](std::stop_token token) { AssetDownloader::fetchData(url, "voice", {}, logger, token); }},
      {"authorised hub fetch", [&](std::stop_token token) { ModelHub::fetchWithAuth(url, token); }},
  };
  for (const auto& [name, transfer] : transfers) {
    HubAnswer stalled = HubAnswer::with(200, std::string(1000, 's'));
    stalled.stallAfter = 10;
    stalled.stallFor = std::chrono::seconds(10);
    hub.script("/voice.bin", {stalled});
    std::stop_source source;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      source.request_stop();
    });
    EXPECT_THROW(transfer(source.get_token()), CancellationError) << name;
    EXPECT_EQ(readFile(folder / "assets/voice.bin"), "old voice") << name;
    EXPECT_EQ(entries(), std::vector<std::string>{"voice.bin"}) << name;
  }
}

}  // namespace
}  // namespace kestrelvox
