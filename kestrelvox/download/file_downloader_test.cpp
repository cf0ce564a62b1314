#include "kestrelvox/download/file_downloader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "test_support/download/hub_test.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/net/net_error.h"
#include "platform/sys/file_lock.h"
#include "platform/sys/files.h"
#include "platform/sys/process.h"
#include "test_support/base/flock_failure.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/wait_until.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HubAnswer;
using test_support::HubDisruption;


std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

using platform::sys::readFile;

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class FileDownloaderTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    folder = scratch.path();
  }

  fs::path destination(const std::string& name = "model.bin") const { return folder / name; }
  fs::path partial(const std::string& name = "model.bin") const { return folder / (name + ".partial"); }
  fs::path sidecar(const std::string& name = "model.bin") const { return folder / (name + ".partial.etag"); }
  std::string resolvePath(const std::string& name = "model.bin") const {
    return "/" + kRepo + "/resolve/main/" + name;
  }

  FileDownloader::Outcome ensure(const RemoteFile& file, const DownloadConfig& config = DownloadConfig::defaults(),
                                 std::stop_token token = {}) {
    return FileDownloader::ensure(file, kRepo, destination(file.path), false, config, std::nullopt, onBytes, token,
                                  clock);
  }

  // The file's entry in the hub's listing: its size and, for large files,
  // its SHA-256.
  RemoteFile listed(const std::string& name) {
    const auto files = HFTreeLister::listTree(kRepo, "", [&](const std::string& path, bool) { return path == name; },
                                              HFTreeLister::fetch(HFClient::session()), clock);
    hub->clearRequests();
    if (files.size() != 1) ADD_FAILURE() << name << " is not listed once";
    return files.empty() ? RemoteFile{name} : files.front();
  }

  DownloadError ensureError(const RemoteFile& file) {
    try {
      ensure(file);
    } catch (const DownloadError& error) {
      return error;
    }
    ADD_FAILURE() << "ensure did not fail";
    return DownloadError::invalidResponse();
  }

  test_support::TemporaryDirectory scratch;
  fs::path folder;
  ManualClock clock;
  std::mutex progressMutex;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  ByteProgressHandler onBytes = [this](std::int64_t written, std::int64_t expected) {
    std::lock_guard lock(progressMutex);
    progress.emplace_back(written, expected);
  };
};

TEST_F(FileDownloaderTest, ExistingDestinationsAndEmptyFilesNeedNoRequest) {
  writeFile(destination("present.bin"), "0123456789");
  fs::create_directories(destination("folder.mlmodelc"));
  EXPECT_EQ(ensure({"present.bin", 10}), FileDownloader::Outcome::alreadyPresent);
  EXPECT_EQ(ensure({"folder.mlmodelc", 10}), FileDownloader::Outcome::alreadyPresent);

  HFClient::setOfflineMode(true);
  EXPECT_EQ(ensure({"sub/empty.txt", 0}), FileDownloader::Outcome::createdEmpty);
  EXPECT_TRUE(fs::is_regular_file(destination("sub/empty.txt")));
  EXPECT_EQ(fs::file_size(destination("sub/empty.txt")), 0u);
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(FileDownloaderTest, DownloadsIntoPlaceWithProgressAndAuthorization) {
  const std::string content = pattern(200000);
  hub->addFile(kRepo, "dir name/model.bin", content);
  ::setenv("HF_TOKEN", "secret", 1);

  EXPECT_EQ(ensure({"dir name/model.bin", 200000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination("dir name/model.bin")), content);
  EXPECT_FALSE(fs::exists(partial("dir name/model.bin")));
  EXPECT_FALSE(fs::exists(sidecar("dir name/model.bin")));
  ASSERT_EQ(hub->requests().size(), 1u);
  const auto request = hub->requests()[0];
  EXPECT_EQ(request.target, "/" + kRepo + "/resolve/main/dir%20name/model.bin");
  EXPECT_EQ(request.header("Authorization"), "Bearer secret");
  EXPECT_FALSE(request.header("Range"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{200000}, std::int64_t{200000}));
}

TEST_F(FileDownloaderTest, ResumesAfterACutConnection) {
  const std::string content = pattern(50000);
  hub->addFile(kRepo, "model.bin", content);
  // With the listed hash the resumed file is checked whole, the bytes kept
  // from the cut transfer included.
  for (const RemoteFile& file : {RemoteFile{"model.bin", 50000}, listed("model.bin")}) {
    SCOPED_TRACE(file.sha256.value_or("no hash"));
    fs::remove(destination());
    hub->clearRequests();
    hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::cut, 20000}});
    const auto slept = clock.totalSlept();

    EXPECT_EQ(ensure(file), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination()), content);
    const auto requests = hub->requestsTo(resolvePath());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=20000-");
    EXPECT_TRUE(requests[1].header("If-Range")->starts_with("\""));
    EXPECT_EQ(clock.totalSlept() - slept, 1s);
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{50000}, std::int64_t{50000}));
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

TEST_F(FileDownloaderTest, StalledTransferIsCancelledAndResumed) {
  const std::string content = pattern(30000);
  hub->addFile(kRepo, "model.bin", content);
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 10000, 10s}});
  const DownloadConfig config{30.0, 1, 0.2, 4};

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure({"model.bin", 30000}, config), FileDownloader::Outcome::downloaded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(readFile(destination()), content);
  const auto requests = hub->requestsTo(resolvePath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=10000-");
}

TEST_F(FileDownloaderTest, StallIsReportedThroughTheStreamedTransfer) {
  hub->addFile(kRepo, "model.bin", pattern(5000));
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 100, 10s}});
  platform::net::HttpRequest request;
  request.url = hub->baseUrl() + resolvePath();
  try {
    FileDownloader::streamDownload(request, partial(), 0, "model.bin", 1000, 0.2, std::nullopt, {}, {});
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
    EXPECT_STREQ(error.what(), "Download of model.bin stalled (no meaningful progress for 0s); cancelled for retry.");
  }
  EXPECT_EQ(fs::file_size(partial()), 100u);
}

TEST_F(FileDownloaderTest, AStalledResumeIsCaughtInItsFirstWindow) {
  const std::string content = pattern(40000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 0, 10s}});
  writeFile(partial(), content.substr(0, 20000));
  platform::net::HttpRequest request;
  request.url = hub->baseUrl() + resolvePath();
  request.headers.set("Range", "bytes=20000-");
  request.headers.set("If-Range", "\"v1\"");

  // The 20000 bytes kept from before are no progress of this transfer.
  const auto start = std::chrono::steady_clock::now();
  try {
    FileDownloader::streamDownload(request, partial(), 20000, "model.bin", 1000, 0.6, std::nullopt, {}, {});
    FAIL() << "the stalled resume was not noticed";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::stalled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms) << "caught only in the second window";
  EXPECT_EQ(fs::file_size(partial()), 20000u);
}

TEST_F(FileDownloaderTest, EndlessTimeOutAndStallWindowMeanNoLimit) {
  const std::string content = pattern(30000);
  hub->addFile(kRepo, "model.bin", content);
  for (double endless : {std::numeric_limits<double>::infinity(), 1e12}) {
    hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 10000, 300ms}});
    hub->clearRequests();
    EXPECT_EQ(ensure({"model.bin", 30000}, DownloadConfig{endless, 1'000'000, endless, 4}),
              FileDownloader::Outcome::downloaded)
        << endless;
    EXPECT_EQ(readFile(destination()), content);
    EXPECT_EQ(hub->requests().size(), 1u) << "a transfer of " << endless << " s was cut short";
    fs::remove(destination());
  }
  platform::net::HttpRequest request;
  request.url = hub->baseUrl() + resolvePath();
  EXPECT_THROW(
      FileDownloader::streamDownload(request, partial(), 0, "model.bin", 1, std::nan(""), std::nullopt, {}, {}),
      std::invalid_argument);
}

TEST_F(FileDownloaderTest, CancelledDownloadKeepsItsPartialFileForLater) {
  const std::string content = pattern(40000);
  hub->addFile(kRepo, "model.bin", content);
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 15000, 10s}});
  const DownloadConfig noWatchdog{30.0, 0, 0.1, 4};

  std::stop_source source;
  std::chrono::steady_clock::time_point cancelledAt;
  // Cancels once the bytes before the stall are on disk, however long a
  // loaded machine takes to deliver them.
  std::jthread canceller([&](std::stop_token giveUp) {
    const auto stalled = [&] {
      std::lock_guard lock(progressMutex);
      return !progress.empty() && progress.back().first >= 15000;
    };
    while (!giveUp.stop_requested() && !stalled()) std::this_thread::sleep_for(1ms);
    cancelledAt = std::chrono::steady_clock::now();
    source.request_stop();
  });
  EXPECT_THROW(ensure({"model.bin", 40000}, noWatchdog, source.get_token()), CancellationError);
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.request_stop();
  canceller.join();
  EXPECT_LT(returnedAt - cancelledAt, 2s);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(fs::file_size(partial()), 15000u);
  EXPECT_FALSE(readFile(sidecar()).empty());
  EXPECT_EQ(hub->requests().size(), 1u);

  EXPECT_EQ(ensure({"model.bin", 40000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_EQ(hub->requests().back().header("Range"), "bytes=15000-");
}

TEST_F(FileDownloaderTest, ValidatorChoiceDecidesWhetherAPartialFileCanResume) {
  const std::string content = pattern(20000);
  test_support::HubFileOptions weakWithDate;
  weakWithDate.etag = "W/\"weak\"";
  hub->addFile(kRepo, "dated.bin", content, weakWithDate);
  // A date proves nothing about the bytes that follow it: resumed under it
  // only when the listed hash checks the result.
  hub->disrupt(kRepo, "dated.bin", {HubDisruption{HubDisruption::Kind::cut, 5000}});
  EXPECT_EQ(ensure(listed("dated.bin")), FileDownloader::Outcome::downloaded);
  auto requests = hub->requestsTo(resolvePath("dated.bin"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-Range"), weakWithDate.lastModified);
  EXPECT_EQ(readFile(destination("dated.bin")), content);

  fs::remove(destination("dated.bin"));
  hub->clearRequests();
  hub->disrupt(kRepo, "dated.bin", {HubDisruption{HubDisruption::Kind::cut, 5000}});
  EXPECT_EQ(ensure({"dated.bin", 20000}), FileDownloader::Outcome::downloaded);
  requests = hub->requestsTo(resolvePath("dated.bin"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_EQ(readFile(destination("dated.bin")), content);

  test_support::HubFileOptions noValidator;
  noValidator.etag = "W/\"weak\"";
  noValidator.sendLastModified = false;
  hub->addFile(kRepo, "plain.bin", content, noValidator);
  hub->disrupt(kRepo, "plain.bin", {HubDisruption{HubDisruption::Kind::cut, 5000}});
  EXPECT_EQ(ensure({"plain.bin", 20000}), FileDownloader::Outcome::downloaded);
  requests = hub->requestsTo(resolvePath("plain.bin"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].header("Range"));
  EXPECT_EQ(readFile(destination("plain.bin")), content);
}

TEST_F(FileDownloaderTest, PartialFilesFromEarlierRuns) {
  const std::string content = pattern(1000);
  hub->addFile(kRepo, "model.bin", content);

  // Smaller than expected, validator of an older version: the hub answers 200
  // and the file starts over.
  writeFile(partial(), std::string(700, 'x'));
  writeFile(sidecar(), "\"old-version\"\n");
  EXPECT_EQ(ensure({"model.bin", 1000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_EQ(hub->requests().back().header("Range"), "bytes=700-");
  EXPECT_EQ(hub->requests().back().header("If-Range"), "\"old-version\"");

  // Complete already, with a sidecar the hub no longer vouches for: its
  // tail (here all of it) is asked for under that validator, and the hub
  // answers with the whole file.
  fs::remove(destination());
  hub->clearRequests();
  writeFile(partial(), content);
  writeFile(sidecar(), "\"v\"");
  EXPECT_EQ(ensure({"model.bin", 1000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  ASSERT_EQ(hub->requests().size(), 1u);
  EXPECT_EQ(hub->requests()[0].header("Range"), "bytes=0-");

  // Complete but without a sidecar: not trusted, fetched again.
  fs::remove(destination());
  hub->clearRequests();
  writeFile(partial(), std::string(1000, 'x'));
  EXPECT_EQ(ensure({"model.bin", 1000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_EQ(hub->requests().size(), 1u);
  EXPECT_FALSE(hub->requests()[0].header("Range"));
}

TEST_F(FileDownloaderTest, RangeThatDoesNotStartAtTheResumeOffsetIsNotAppended) {
  const std::string content = pattern(1000);
  hub->addFile(kRepo, "model.bin", content);
  HubAnswer wrongRange = HubAnswer::with(206, content, {{"Content-Range", "bytes 0-999/1000"}, {"ETag", "\"v\""}});
  hub->script(resolvePath(), {wrongRange});
  writeFile(partial(), content.substr(0, 400));
  writeFile(sidecar(), "\"v\"");

  // Without a listed size, nothing else would notice a misplaced range.
  EXPECT_EQ(ensure({"model.bin", -1}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  const auto requests = hub->requestsTo(resolvePath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=400-");
  EXPECT_FALSE(requests[1].header("Range"));
}

TEST_F(FileDownloaderTest, ARangeOfAnotherVersionIsNotSplicedOntoTheKeptBytes) {
  const std::string oldVersion = pattern(1000);
  const std::string newVersion(oldVersion.rbegin(), oldVersion.rend());
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v2\"";
  hub->addFile(kRepo, "model.bin", newVersion, tagged);
  // A cache that ignores If-Range answers the range from the version it holds.
  hub->script(resolvePath(), {HubAnswer::with(206, newVersion.substr(400),
                                              {{"Content-Range", "bytes 400-999/1000"}, {"ETag", "\"v2\""}})});
  writeFile(partial(), oldVersion.substr(0, 400));
  writeFile(sidecar(), "\"v1\"");

  EXPECT_EQ(ensure({"model.bin", 1000}), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), newVersion);
  const auto requests = hub->requestsTo(resolvePath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
  EXPECT_FALSE(requests[1].header("Range")) << "the second attempt starts over";
}

TEST_F(FileDownloaderTest, AResumeWithoutAStrongValidatorIsNeverSplicedIntoTheFile) {
  const std::string oldVersion = pattern(1000);
  const std::string newVersion(oldVersion.rbegin(), oldVersion.rend());
  struct Case {
    const char* name;
    std::string etag;
    bool sendETag;
    bool sendLastModified;
  };
  // A cache that ignores If-Range answers the range from the version it
  // holds, with the right Content-Range but nothing that names the version.
  const Case cases[] = {
      {"none.bin", "", false, false},
      {"weak.bin", "W/\"v2\"", true, true},
      {"dated.bin", "", false, true},
  };
  for (const Case& c : cases) {
    test_support::HubFileOptions hostile;
    hostile.etag = c.etag;
    hostile.sendETag = c.sendETag;
    hostile.sendLastModified = c.sendLastModified;
    hostile.ignoreIfRange = true;
    hub->addFile(kRepo, c.name, newVersion, hostile);
    // Without a hash the splice must be refused; with one, it is caught.
    for (const RemoteFile& file : {RemoteFile{c.name, 1000}, listed(c.name)}) {
      SCOPED_TRACE(std::string(c.name) + (file.sha256 ? " with the listed hash" : " without a hash"));
      fs::remove(destination(c.name));
      hub->clearRequests();
      writeFile(partial(c.name), oldVersion.substr(0, 400));
      writeFile(sidecar(c.name), "\"v1\"");

      EXPECT_EQ(ensure(file), FileDownloader::Outcome::downloaded);
      EXPECT_EQ(readFile(destination(c.name)), newVersion);
      const auto requests = hub->requestsTo(resolvePath(c.name));
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
      EXPECT_FALSE(requests[1].header("Range")) << "the second transfer starts over";
    }
  }
}

TEST_F(FileDownloaderTest, FilesFoundOnTheDiskAreCheckedAgainstTheListing) {
  const std::string content = pattern(3000);
  hub->addFile(kRepo, "model.bin", content);
  const RemoteFile hashed = listed("model.bin");
  ASSERT_TRUE(hashed.sha256);
  struct Case {
    const char* name;
    RemoteFile file;
    std::string destination;  // empty: none
    std::string partial;      // kept under a validator; empty: none
    FileDownloader::Outcome outcome;
    std::size_t requests;
  };
  const Case cases[] = {
      {"the listed file", hashed, content, "", FileDownloader::Outcome::alreadyPresent, 0},
      {"a file of the right size when no hash is listed", {"model.bin", 3000}, content, "",
       FileDownloader::Outcome::alreadyPresent, 0},
      {"a file of another size", {"model.bin", 3000}, content.substr(0, 2000), "",
       FileDownloader::Outcome::downloaded, 1},
      {"a file of the right size but other bytes", hashed, std::string(3000, 'x'), "",
       FileDownloader::Outcome::downloaded, 1},
      {"a zero-filled partial file of the right size", hashed, "", std::string(3000, '\0'),
       FileDownloader::Outcome::downloaded, 1},
      {"a complete partial file", hashed, "", content, FileDownloader::Outcome::downloaded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination());
    hub->clearRequests();
    if (!c.destination.empty()) writeFile(destination(), c.destination);
    if (!c.partial.empty()) {
      writeFile(partial(), c.partial);
      writeFile(sidecar(), "\"v\"");
    }
    EXPECT_EQ(ensure(c.file), c.outcome);
    EXPECT_EQ(readFile(destination()), content);
    const auto requests = hub->requestsTo(resolvePath());
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_FALSE(requests[0].header("Range"));
    }
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(FileDownloaderTest, AFileThatDoesNotMatchItsListedHashIsFetchedOnceMoreThenRefused) {
  const std::string content = pattern(3000);
  hub->addFile(kRepo, "model.bin", content);
  // Damaged once on the way: the second transfer mends it.
  hub->script(resolvePath(), {HubAnswer::with(200, std::string(3000, 'x'))});
  EXPECT_EQ(ensure(listed("model.bin")), FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination()), content);
  EXPECT_EQ(hub->requestsTo(resolvePath()).size(), 2u);

  // A listing that names other content: downloaded twice, then refused.
  fs::remove(destination());
  test_support::HubFileOptions misListed;
  misListed.listedSha256 = std::string(64, 'a');
  hub->addFile(kRepo, "model.bin", content, misListed);
  const DownloadError damaged = ensureError(listed("model.bin"));
  EXPECT_EQ(damaged.kind(), DownloadError::Kind::damagedFile);
  EXPECT_EQ(damaged.path(), "model.bin");
  EXPECT_EQ(hub->requestsTo(resolvePath()).size(), 2u);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(FileDownloaderTest, AWholeNewBodyStoresItsValidatorOnlyOnceTheKeptBytesAreGone) {
  const std::string content = pattern(1000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v2\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  writeFile(partial(), std::string(400, 'x'));
  writeFile(sidecar(), "\"v1\"");
  // While the resume is under way the kept bytes become impossible to drop
  // (the partial file turns into a folder); the new version's validator must
  // then not be stored beside them.
  hub->handle(resolvePath(), [&](const test_support::HubRequest&) {
    fs::remove(partial());
    fs::create_directory(partial());
    return HubAnswer::with(200, content, {{"ETag", "\"v2\""}});
  });
  EXPECT_THROW(ensure({"model.bin", 1000}), fs::filesystem_error);
  EXPECT_EQ(hub->requestsTo(resolvePath()).at(0).header("If-Range"), "\"v1\"");
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(FileDownloaderTest, BadAnswersAreRetriedOrFailAsTheirKindSays) {
  const std::string content = pattern(3000);
  struct Case {
    const char* name;
    HubAnswer first;
    Clock::Duration slept;
  };
  HubAnswer html = HubAnswer::with(200, "<html>oops</html>");
  html.contentType = "text/html; charset=UTF-8";
  HubAnswer markup = HubAnswer::with(200, "  <!DOCTYPE html><p>" + std::string(100, 'x'));
  HubAnswer shortBody = HubAnswer::with(200, "short");
  HubAnswer busy = HubAnswer::with(503, "", {{"Retry-After", "7"}});
  HubAnswer limited = HubAnswer::with(429, "");
  HubAnswer rejected = HubAnswer::with(416, "");
  HubAnswer failing = HubAnswer::with(500, "");
  const Case cases[] = {
      {"html.bin", html, 1s},         {"markup.bin", markup, 1s}, {"short.bin", shortBody, 1s},
      {"busy.bin", busy, 7s},         {"limited.bin", limited, 1s}, {"rejected.bin", rejected, 1s},
      {"failing.bin", failing, 1s},
  };
  for (const auto& c : cases) {
    hub->addFile(kRepo, c.name, content);
    hub->script(resolvePath(c.name), {c.first});
    const auto before = clock.totalSlept();
    EXPECT_EQ(ensure({c.name, 3000}), FileDownloader::Outcome::downloaded) << c.name;
    EXPECT_EQ(readFile(destination(c.name)), content) << c.name;
    EXPECT_EQ(hub->requestsTo(resolvePath(c.name)).size(), 2u) << c.name;
    EXPECT_EQ(clock.totalSlept() - before, c.slept) << c.name;
  }
}

TEST_F(FileDownloaderTest, ClientErrorsAndOfflineModeFailAtOnce) {
  hub->script(resolvePath(), {HubAnswer::with(404, "Entry not found")});
  writeFile(partial(), "kept");
  writeFile(sidecar(), "\"v\"");
  const DownloadError missing = ensureError({"model.bin", 3000});
  EXPECT_EQ(missing.kind(), DownloadError::Kind::downloadFailed);
  EXPECT_STREQ(missing.what(), "Failed to download model.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
  EXPECT_EQ(hub->requests().size(), 1u);
  EXPECT_EQ(readFile(partial()), "kept");

  HFClient::setOfflineMode(true);
  const DownloadError offline = ensureError({"model.bin", 3000});
  EXPECT_EQ(offline.operation(), "download(model.bin)");
  EXPECT_EQ(hub->requests().size(), 1u);
  EXPECT_EQ(clock.totalSlept(), Clock::Duration::zero());
}

TEST_F(FileDownloaderTest, WriteFailuresAreNotRetried) {
  hub->addFile(kRepo, "model.bin", pattern(100));
  fs::create_directories(partial());  // a folder where the partial file belongs
  platform::net::HttpRequest request;
  request.url = hub->baseUrl() + resolvePath();
  EXPECT_THROW(FileDownloader::download(request, "model.bin", 100, std::nullopt, partial(), {}, 4, 1.0, DownloadConfig::defaults(),
                                        std::nullopt, {}, clock),
               std::system_error);
  EXPECT_EQ(hub->requests().size(), 1u);
}

TEST_F(FileDownloaderTest, BlockedParentFoldersAreRecoveredOnRequest) {
  hub->addFile(kRepo, "a/b/model.bin", "content");
  writeFile(folder / "a", "a plain file where a folder belongs");
  EXPECT_THROW(ensure({"a/b/model.bin", 7}), fs::filesystem_error);
  // A root below the blocking file: the file is not ours to delete.
  EXPECT_THROW(FileDownloader::ensure({"a/b/model.bin", 7}, kRepo, destination("a/b/model.bin"), true,
                                      DownloadConfig::defaults(), std::nullopt, {}, {}, clock, folder / "a"),
               fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(folder / "a"));
  EXPECT_EQ(FileDownloader::ensure({"a/b/model.bin", 7}, kRepo, destination("a/b/model.bin"), true,
                                   DownloadConfig::defaults(), std::nullopt, {}, {}, clock, folder),
            FileDownloader::Outcome::downloaded);
  EXPECT_EQ(readFile(destination("a/b/model.bin")), "content");
}

TEST_F(FileDownloaderTest, CompletePartialFileOfUnknownSizeIsKeptOnlyWhenItsTailMatches) {
  const std::string content = pattern(200000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  const std::string end = "bytes=200000-";
  const std::string tail = "bytes=" + std::to_string(200000 - 64 * 1024) + "-";
  struct Case {
    const char* name;
    std::string partial;
    std::vector<std::optional<std::string>> ranges;  // of the requests made, in order
    bool hashed = false;
  };
  const Case cases[] = {
      // The ranged probe is rejected as starting at the end, and the tail
      // matches: kept, with no full transfer.
      {"the file", content, {end, tail}},
      // A whole-size file of zeros under the current tag: fetched again.
      {"zeros", std::string(200000, '\0'), {end, tail, std::nullopt}},
      // A listed hash vouches for the kept bytes: nothing more is asked.
      {"the file with its listed hash", content, {end}, true},
  };
  const std::optional<std::string> hash = listed("model.bin").sha256;
  ASSERT_TRUE(hash);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination());
    hub->clearRequests();
    writeFile(partial(), c.partial);
    writeFile(sidecar(), "\"v1\"");
    EXPECT_EQ(ensure({"model.bin", -1, c.hashed ? hash : std::nullopt}), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(readFile(destination()) == content);
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : hub->requestsTo(resolvePath())) ranges.push_back(request.header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(sidecar()));
  }
}

TEST_F(FileDownloaderTest, AServedFolderIsListedAndDownloadedFaithfully) {
  const fs::path source = folder / "source";
  writeFile(source / "Encoder.mlmodelc" / "coremldata.bin", pattern(4096));
  writeFile(source / "Encoder.mlmodelc" / "weights" / "weight.bin", pattern(100000));
  writeFile(source / "vocab.json", R"(["a","b"])");
  hub->addFolder(kRepo, source);

  const auto files = HFTreeLister::listTree(kRepo, "", [](const std::string&, bool) { return true; },
                                            HFTreeLister::fetch(HFClient::session()));
  ASSERT_EQ(files.size(), 3u);
  const fs::path target = folder / "installed";
  for (const auto& file : files) {
    EXPECT_EQ(FileDownloader::ensure(file, kRepo, localPathFor(target, file.path), true, DownloadConfig::defaults(),
                                     std::nullopt, {}, {}, clock),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(target / file.path), readFile(source / file.path)) << file.path;
  }
}

// ---- One writer per file ----

// How the first of two downloaders of one file runs.
enum class FirstWriter { thread, process };

// Runs the file downloader in a process of its own on the same destination,
// as the user `asUser` when one is given.
platform::sys::ProcessResult fetchInAnotherProcess(const RemoteFile& file, const fs::path& destination,
                                                   std::stop_token stop = {}, const passwd* asUser = nullptr) {
  std::vector<std::string> command;
  if (asUser != nullptr) {
    command = {"setpriv", "--reuid=" + std::to_string(asUser->pw_uid), "--regid=" + std::to_string(asUser->pw_gid),
               "--clear-groups"};
  }
  command.insert(command.end(), {KV_FETCH_HUB_FILE, kRepo, file.path, std::to_string(file.size),
                                 file.sha256.value_or("-"), destination.string()});
  return platform::sys::runProcess(command, "", std::chrono::seconds(60), stop);
}

TEST_F(FileDownloaderTest, TwoDownloadersOfOneFileLeaveOneWholeFileFromOneTransfer) {
  const std::string content = pattern(3'000'000);
  hub->addFile(kRepo, "model.bin", content);
  const RemoteFile hashed = listed("model.bin");
  ASSERT_TRUE(hashed.sha256);
  for (const FirstWriter first : {FirstWriter::thread, FirstWriter::process}) {
    for (const RemoteFile& file : {RemoteFile{"model.bin", 3'000'000}, hashed}) {
      SCOPED_TRACE(std::string(first == FirstWriter::thread ? "a thread" : "a process") + " first, " +
                   (file.sha256 ? "with the listed hash" : "without a hash"));
      fs::remove(destination());
      hub->clearRequests();
      // The first writer's answer pauses halfway, while the second one starts.
      hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 1'500'000, 600ms}});
      std::string firstOutcome;
      std::jthread firstWriter([&] {
        if (first == FirstWriter::process) {
          const auto result = fetchInAnotherProcess(file, destination());
          firstOutcome = result.output;
        } else {
          firstOutcome = ensure(file) == FileDownloader::Outcome::downloaded ? "downloaded\n" : "other\n";
        }
      });
      ASSERT_TRUE(test_support::waitUntil([&] {
        std::error_code missing;
        return fs::file_size(partial(), missing) >= 1'500'000 && !missing;
      }));

      const FileDownloader::Outcome second = ensure(file);
      firstWriter.join();
      EXPECT_EQ(firstOutcome, "downloaded\n");
      EXPECT_EQ(second, FileDownloader::Outcome::alreadyPresent) << "the second waited and found the file";
      EXPECT_TRUE(readFile(destination()) == content) << "the file holds other bytes";
      EXPECT_EQ(hub->requestsTo(resolvePath()).size(), 1u);
      EXPECT_FALSE(fs::exists(partial()));
      EXPECT_FALSE(fs::exists(sidecar()));
      EXPECT_FALSE(fs::exists(partial().string() + ".lock"));
    }
  }

  // A writer that dies leaves its lock file, but not its lock: the next one
  // goes on from the bytes it wrote.
  fs::remove(destination());
  hub->clearRequests();
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 1'500'000, 10s}});
  std::stop_source kill;
  std::jthread dying([&] { EXPECT_THROW(fetchInAnotherProcess(hashed, destination(), kill.get_token()), CancellationError); });
  ASSERT_TRUE(test_support::waitUntil([&] {
    std::error_code missing;
    return fs::file_size(partial(), missing) >= 1'500'000 && !missing;
  }));
  kill.request_stop();
  dying.join();
  EXPECT_TRUE(fs::exists(partial().string() + ".lock"));
  EXPECT_EQ(ensure(hashed), FileDownloader::Outcome::downloaded);
  EXPECT_TRUE(readFile(destination()) == content);
  const auto requests = hub->requestsTo(resolvePath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1500000-");
  EXPECT_FALSE(fs::exists(partial().string() + ".lock"));
}

// A lock attempt that fails (here with ENOLCK, as on a network file system)
// is a download error naming the lock file, and leaves the lock file of the
// writer in another process in place: a newcomer would otherwise lock a new
// file beside it and write the same partial file at the same time.
TEST_F(FileDownloaderTest, AFailedLockIsATypedErrorAndLeavesTheOtherWritersLock) {
  const std::string content = pattern(3'000'000);
  hub->addFile(kRepo, "model.bin", content);
  const RemoteFile file{"model.bin", 3'000'000};
  const fs::path lockFile = partial().string() + ".lock";
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 1'500'000, 2s}});
  std::string otherWriter;
  std::jthread writer([&] { otherWriter = fetchInAnotherProcess(file, destination()).output; });
  ASSERT_TRUE(test_support::waitUntil([&] {
    std::error_code missing;
    return fs::file_size(partial(), missing) >= 1'500'000 && !missing;
  }));

  {
    const test_support::FlockFailure failing(lockFile, ENOLCK);
    const DownloadError error = ensureError(file);
    EXPECT_EQ(error.kind(), DownloadError::Kind::lockUnavailable);
    EXPECT_EQ(error.path(), "model.bin");
    EXPECT_EQ(error.lockFile(), lockFile.string());
    EXPECT_EQ(error.reason(), std::generic_category().message(ENOLCK));
    EXPECT_EQ(std::string(error.what()), "Cannot download model.bin: its lock file " + lockFile.string() +
                                             " cannot be used: " + std::generic_category().message(ENOLCK) + ".");
  }
  EXPECT_TRUE(fs::exists(lockFile)) << "the other writer's lock file was deleted";
  platform::sys::FileLock::Options removing;
  removing.removeOnRelease = true;
  EXPECT_FALSE(platform::sys::FileLock::acquireIfFree(lockFile, removing)) << "two writers hold the lock";

  writer.join();
  EXPECT_EQ(otherWriter, "downloaded\n");
  EXPECT_TRUE(readFile(destination()) == content);
  EXPECT_FALSE(fs::exists(lockFile));
}

// Every purge of a repository or of all caches leaves what a download in
// another process holds: its lock file, its partial files, and the folders
// holding them. Lock files of other kinds stay too.
TEST_F(FileDownloaderTest, PurgesLeaveWhatADownloadInAnotherProcessHolds) {
  const std::string content = pattern(3'000'000);
  hub->addFile(kRepo, "model.bin", content);
  const RemoteFile file{"model.bin", 3'000'000};
  const test_support::process::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
  const test_support::process::ScopedEnvironmentVariable cacheHome("XDG_CACHE_HOME", (folder / "cache").string());
  const fs::path models = folder / "data" / "Kestrelvox" / "Models";
  const fs::path repoFolder = models / kPlain.folderName();
  const fs::path held = repoFolder / "A.mlmodelc" / "weights" / "weight.bin";
  const fs::path heldPartial = held.string() + ".partial";
  const fs::path otherLock = models / "app.install.lock";
  writeFile(otherLock, "");
  hub->disrupt(kRepo, "model.bin", {HubDisruption{HubDisruption::Kind::stall, 1'500'000, 2s}});
  std::string otherWriter;
  std::jthread writer([&] { otherWriter = fetchInAnotherProcess(file, held).output; });
  ASSERT_TRUE(test_support::waitUntil([&] {
    std::error_code missing;
    return fs::file_size(heldPartial, missing) >= 1'500'000 && !missing;
  }));

  const std::vector<std::pair<const char*, std::function<void()>>> purges = {
      {"purgeCorruptedCache", [&] { ModelCache::purgeCorruptedCache(repoFolder); }},
      {"clearCache", [&] { ModelHub::clearCache(kPlain, models); }},
      {"clearAllCaches", [] { ModelHub::clearAllCaches(); }},
  };
  for (const auto& [name, purge] : purges) {
    SCOPED_TRACE(name);
    writeFile(repoFolder / "A.mlmodelc" / "coremldata.bin", "damaged");
    writeFile(repoFolder / "B.mlmodelc" / "coremldata.bin", "damaged");
    purge();
    EXPECT_FALSE(fs::exists(repoFolder / "A.mlmodelc" / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(repoFolder / "B.mlmodelc"));
    EXPECT_TRUE(fs::exists(heldPartial.string() + ".lock"));
    EXPECT_TRUE(fs::exists(heldPartial));
    EXPECT_TRUE(fs::exists(otherLock));
  }

  writer.join();
  EXPECT_EQ(otherWriter, "downloaded\n");
  EXPECT_TRUE(readFile(held) == content);
  EXPECT_FALSE(fs::exists(heldPartial.string() + ".lock"));
}

// A lock file that another user's engine left when it died does not keep
// this user out; one this user cannot even open is named in the error, with
// the reason.
TEST_F(FileDownloaderTest, AnotherUserDownloadsPastALockFileLeftBehind) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to run a download as the user nobody";
  const std::string content = pattern(1000);
  hub->addFile(kRepo, "model.bin", content);
  const RemoteFile file{"model.bin", 1000};
  const fs::path shared = folder / "shared";
  fs::create_directories(shared);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);
  const fs::path lockFile = shared / "model.bin.partial.lock";
  platform::sys::FileLock::acquire(lockFile);  // taken, and left as by a process that was killed

  const auto first = fetchInAnotherProcess(file, shared / "model.bin", {}, nobody);
  EXPECT_EQ(first.output, "downloaded\n") << first.errors;
  EXPECT_TRUE(readFile(shared / "model.bin") == content);

  // As an older version left it: readable by its owner only.
  fs::remove(shared / "model.bin");
  platform::sys::FileLock::acquire(lockFile);
  fs::permissions(lockFile, fs::perms::owner_read | fs::perms::owner_write);
  const auto refused = fetchInAnotherProcess(file, shared / "model.bin", {}, nobody);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "error: Cannot download model.bin: its lock file " + lockFile.string() +
                                " cannot be used: Permission denied (it belongs to uid 0 and has mode 0600).\n");
  EXPECT_FALSE(fs::exists(shared / "model.bin"));
}

TEST_F(FileDownloaderTest, ARangeIsWrittenAtTheOffsetItAnswersFor) {
  const std::string content = pattern(1000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  // Past the 400 bytes the resume starts from, the file holds more by now.
  writeFile(partial(), content.substr(0, 400) + std::string(300, 'x'));
  platform::net::HttpRequest request;
  request.url = hub->baseUrl() + resolvePath();
  request.headers.set("Range", "bytes=400-");
  request.headers.set("If-Range", "\"v1\"");

  const auto response = FileDownloader::streamDownload(request, partial(), 400, "model.bin", 0, 0, std::nullopt, {}, {});
  EXPECT_EQ(response.statusCode, 206);
  EXPECT_TRUE(readFile(partial()) == content) << fs::file_size(partial()) << " bytes";
}

TEST_F(FileDownloaderTest, AKeptPartialFileOfTheListedSizeIsInstalledOnlyWhenTheHubVouchesForIt) {
  const std::string content = pattern(200000);
  const std::string otherVersion(content.rbegin(), content.rend());
  const std::string zeros(200000, '\0');
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  tagged.lfs = false;  // listed without a hash: only the hub can vouch for the kept bytes
  hub->addFile(kRepo, "model.bin", content, tagged);
  const RemoteFile file = listed("model.bin");
  ASSERT_FALSE(file.sha256);
  const std::string tail = "bytes=" + std::to_string(200000 - 64 * 1024) + "-";
  struct Case {
    const char* name;
    std::string partial;
    std::string validator;
    std::vector<std::optional<std::string>> ranges;  // of the requests made, in order
  };
  const Case cases[] = {
      // The hub holds another version now: it answers with the whole file.
      {"zeros under an old entity tag", zeros, "\"v0\"", {tail}},
      // The same version: it answers with the tail, which matches.
      {"the file under its entity tag", content, "\"v1\"", {tail}},
      // What a power loss leaves of a file whose blocks never reached the
      // disk, and the bytes of a version the hub replaced under the same
      // tag: the tail differs, and the file is fetched again.
      {"zeros under its entity tag", zeros, "\"v1\"", {tail, std::nullopt}},
      {"another version under the same entity tag", otherVersion, "\"v1\"", {tail, std::nullopt}},
      // A date cannot show that the bytes are the hub's: fetched again.
      {"zeros under a date", zeros, tagged.lastModified, {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination());
    hub->clearRequests();
    writeFile(partial(), c.partial);
    writeFile(sidecar(), c.validator);
    EXPECT_EQ(ensure(file), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(readFile(destination()) == content);
    const auto requests = hub->requestsTo(resolvePath());
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : requests) ranges.push_back(request.header("Range"));
    EXPECT_EQ(ranges, c.ranges);
    if (c.ranges[0] && !requests.empty()) {
      EXPECT_EQ(requests[0].header("If-Range"), c.validator);
    }
  }
}

TEST_F(FileDownloaderTest, TheByteCountNeverGoesBackWhenATransferStartsOver) {
  const std::string content = pattern(200000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v2\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  // The first answer, of a version the hub replaces before the resume, is
  // cut off: the resume is answered with the whole new file from byte 0.
  HubAnswer older = HubAnswer::with(200, std::string(200000, 'o'), {{"ETag", "\"v1\""}});
  older.cutAfter = 150000;
  hub->script(resolvePath(), {older});

  EXPECT_EQ(ensure({"model.bin", 200000}), FileDownloader::Outcome::downloaded);
  EXPECT_TRUE(readFile(destination()) == content);
  const auto requests = hub->requestsTo(resolvePath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].first, progress[i - 1].first) << "report " << i;
  }
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{200000}, std::int64_t{200000}));
}

TEST_F(FileDownloaderTest, ABodyLargerThanTheListedSizeIsCutOffAndNothingOfItKept) {
  const std::string huge(5'000'000, 'h');
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with its length announced" : "in chunks of unknown length");
    const std::string name = announced ? "announced.bin" : "chunked.bin";
    hub->handle(resolvePath(name), [&](const test_support::HubRequest&) {
      HubAnswer answer = HubAnswer::with(200, huge, {{"ETag", "\"v1\""}});
      answer.chunked = !announced;
      return answer;
    });
    {
      std::lock_guard lock(progressMutex);
      progress.clear();
    }
    const DownloadError error = ensureError({name, 200'000});
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(error.reason(), "larger than the listed 200000 bytes");
    EXPECT_EQ(hub->requestsTo(resolvePath(name)).size(), 4u);
    std::int64_t mostWritten = 0;
    for (const auto& [written, expected] : progress) mostWritten = std::max(mostWritten, written);
    EXPECT_LE(mostWritten, 200'000);
    if (announced) {
      EXPECT_EQ(mostWritten, 0) << "an announced length is refused before any byte";
    }
    EXPECT_FALSE(fs::exists(destination(name)));
    EXPECT_FALSE(fs::exists(partial(name)));
    EXPECT_FALSE(fs::exists(sidecar(name)));
  }
}

TEST_F(FileDownloaderTest, AWholePartialFileLeftBeforeItsRenameIsInstalledWithoutAnotherTransfer) {
  const std::string content = pattern(20000);
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  hub->addFile(kRepo, "model.bin", content, tagged);
  const RemoteFile hashed = listed("model.bin");
  for (const RemoteFile& file : {hashed, RemoteFile{"model.bin", 20000}}) {
    SCOPED_TRACE(file.sha256 ? "with the listed hash" : "without a hash");
    hub->clearRequests();
    // The run ends between the check of the whole file and its rename, as a
    // killed one would: a folder that appears at the destination meanwhile
    // makes the rename fail.
    const ByteProgressHandler blockTheRename = [&](std::int64_t written, std::int64_t) {
      if (written == 20000) fs::create_directories(destination() / "in the way");
    };
    EXPECT_THROW(FileDownloader::ensure(file, kRepo, destination(), false, DownloadConfig::defaults(), std::nullopt,
                                        blockTheRename, {}, clock),
                 fs::filesystem_error);
    EXPECT_TRUE(readFile(partial()) == content);
    fs::remove_all(destination());

    EXPECT_EQ(ensure(file), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(readFile(destination()) == content);
    const auto requests = hub->requestsTo(resolvePath());
    if (file.sha256) {
      EXPECT_EQ(requests.size(), 1u) << "the listed hash vouches for the kept file";
    } else {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].header("Range"), "bytes=0-") << "the hub vouches for the kept file";
    }
    EXPECT_FALSE(fs::exists(sidecar()));
    fs::remove(destination());
  }
}

// A server on 127.0.0.1 that answers every connection with `answer` as it
// is, whatever was asked, then closes it: for heads no HTTP library sends.
class VerbatimServer {
 public:
  explicit VerbatimServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~VerbatimServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  VerbatimServer(const VerbatimServer&) = delete;
  VerbatimServer& operator=(const VerbatimServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 5000) <= 0) break;
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) break;
        request.append(buffer, static_cast<std::size_t>(count));
      }
      ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_RDWR);
      ::close(connection);
    }
  }

  const std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(FileDownloaderTest, AnAnnouncedLengthPastTheLargestNumberIsNeitherAddedNorBelieved) {
  // A range that continues the 400 bytes kept, announcing a length that
  // passes the largest 64-bit number once added to them.
  const std::string kept = pattern(400);
  VerbatimServer server("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/*\r\n"
                        "Content-Length: 9223372036854775800\r\n\r\n" +
                        std::string(600, 'r'));
  platform::net::HttpRequest request;
  request.url = server.url("/model.bin");
  request.headers.set("Range", "bytes=400-");
  const auto transfer = [&](std::int64_t listedSize) {
    writeFile(partial(), kept);
    progress.clear();
    FileDownloader::streamDownload(request, partial(), 400, "model.bin", 0, 0, std::nullopt, onBytes, {}, {},
                                   nullptr, listedSize);
  };

  // With a listed size the body is refused before any byte of it is written.
  try {
    transfer(1000);
    ADD_FAILURE() << "the body was taken";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(error.reason(), "larger than the listed 1000 bytes");
  } catch (const platform::net::NetError&) {
    ADD_FAILURE() << "the body was taken until the connection ended";
  }
  EXPECT_TRUE(readFile(partial()) == kept);
  EXPECT_TRUE(progress.empty());

  // Without one the body is taken until the connection ends, with the total
  // unknown rather than made up.
  EXPECT_THROW(transfer(-1), platform::net::NetError);
  ASSERT_FALSE(progress.empty());
  for (const auto& [written, expected] : progress) EXPECT_EQ(expected, -1);
}

// A small file system of its own, mounted over a fresh folder for the test
// (which needs the right to mount, as root has).
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(bytes)).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  const fs::path& path() const { return folder_.path(); }

 private:
  test_support::TemporaryDirectory folder_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST_F(FileDownloaderTest, AFullDiskIsReportedWithItsFolderAndTheBytesMissing) {
  SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(disk.error());
  const std::string content = pattern(1'000'000);
  hub->addFile(kRepo, "model.bin", content);
  const fs::path target = disk.path() / "models" / "model.bin";
  try {
    FileDownloader::ensure(listed("model.bin"), kRepo, target, false, DownloadConfig::defaults(), std::nullopt, {}, {},
                           clock);
    FAIL() << "a full disk went unnoticed";
  } catch (const DownloadError& error) {
    const fs::path kept(target.string() + ".partial");
    const std::int64_t missing = 1'000'000 - static_cast<std::int64_t>(fs::file_size(kept));
    EXPECT_EQ(error.kind(), DownloadError::Kind::notEnoughSpace);
    EXPECT_EQ(error.folder(), target.parent_path().string());
    EXPECT_EQ(error.missingBytes(), missing);
    EXPECT_EQ(std::string(error.what()), "Not enough disk space in " + target.parent_path().string() +
                                             " to download model.bin: " + std::to_string(missing) +
                                             " more bytes are needed.");
    EXPECT_GT(fs::file_size(kept), 0u) << "what fits is kept for a resume";
  }
  EXPECT_EQ(hub->requestsTo(resolvePath()).size(), 1u) << "a full disk is not retried";
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileDownloaderTest, SmallFilesAreFetchedIntoMemoryWithTheSameChecks) {
  hub->addFile(kRepo, "vocab.json", R"({"a":1})");
  const std::string url = hub->baseUrl() + resolvePath("vocab.json");
  EXPECT_EQ(FileDownloader::fetchData(url, "vocab", 3, 1.0, std::nullopt, {}, clock), R"({"a":1})");

  HubAnswer page = HubAnswer::with(200, "<!doctype html><title>x</title>");
  hub->script("/page", {page, page});
  try {
    FileDownloader::fetchData(hub->baseUrl() + "/page", "page", 2, 1.0, std::nullopt, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.reason(), "response body begins with HTML markup");
  }
  EXPECT_EQ(hub->requestsTo("/page").size(), 2u);

  hub->script("/limited", {HubAnswer::with(429, "", {{"Retry-After", "3"}})});
  hub->script("/limited", {HubAnswer::with(200, "ok")});
  const auto before = clock.totalSlept();
  EXPECT_EQ(FileDownloader::fetchData(hub->baseUrl() + "/limited", "limited", 2, 1.0, std::nullopt, {}, clock), "ok");
  EXPECT_EQ(clock.totalSlept() - before, 3s);

  HFClient::setOfflineMode(true);
  try {
    FileDownloader::fetchData(url, "vocab", 3, 1.0, std::nullopt, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "Kestrelvox offline mode: fetchFile(vocab) blocked");
  }
}

}  // namespace
}  // namespace kestrelvox
