#include "kestrelvox/download/model_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "test_support/download/hub_test.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HubAnswer;

using platform::sys::readFile;

using test_support::captureStderr;


DownloadProgress listing(double fraction = 0.0) { return {fraction, DownloadPhase::listing()}; }
DownloadProgress downloading(double fraction, int done, int total, std::int64_t bytes = 0,
                             std::int64_t totalBytes = 0) {
  return {fraction, DownloadPhase::downloading(done, total), bytes, totalBytes};
}

class ModelHubDownloadTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    models = scratch.path() / "models";
  }

  // Files whose names are repository paths; content is `size` bytes.
  void serve(const std::string& repo, const std::vector<std::pair<std::string, std::size_t>>& files,
             test_support::HubFileOptions options = {}) {
    for (const auto& [path, size] : files) hub->addFile(repo, path, std::string(size, 'm'), options);
  }

  std::vector<std::string> resolvedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : hub->requests()) {
      if (request.path.find("/resolve/main/") != std::string::npos) {
        paths.push_back(request.path.substr(request.path.find("/resolve/main/") + 14));
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  test_support::TemporaryDirectory scratch;
  fs::path models;
  ManualClock clock;
};

// Sortformer takes its variant as the one required name; LS-EEND (below a
// sub-path) takes it as a bundle name.
const Repo kNested = Repo::lseendAmi;            // sub-path "optimized/ami"
const std::string kNestedRemote = "Kestrelworks/ls-eend-coreml";

TEST(ModelHubIncludeRule, KeepsRequiredBundlesAndCompanionsByExtension) {
  const auto plain = ModelHub::repoIncludeRule(std::nullopt, {"A.mlmodelc/"});
  const auto everything = ModelHub::repoIncludeRule(std::nullopt, {});
  const auto nested = ModelHub::repoIncludeRule("sub", {"sub/A.mlmodelc/"});
  const auto nestedAll = ModelHub::repoIncludeRule("sub", {});
  struct Case {
    const HFTreeLister::Include* rule;
    const char* path;
    bool isDirectory;
    bool expected;
  };
  const Case cases[] = {
      {&plain, "A.mlmodelc", true, true},           {&plain, "A.mlmodelc/weights", true, true},
      {&plain, "B.mlmodelc", true, false},          {&plain, "extras", true, false},
      {&plain, "A.mlmodelc/coremldata.bin", false, true}, {&plain, "config.json", false, true},
      {&plain, "labels.txt", false, true},          {&plain, "README.md", false, false},
      {&everything, "extras", true, true},          {&everything, "README.md", false, true},
      {&nested, "sub", true, true},                 {&nested, "sub/extras", true, true},
      {&nested, "sub/A.mlmodelc", true, true},      {&nested, "sub/B.mlmodelc", true, false},
      {&nested, "other", true, false},              {&nested, "sub/A.mlmodelc/coremldata.bin", false, true},
      {&nested, "sub/config.json", false, true},    {&nested, "sub/tokenizer.model", false, true},
      {&nested, "sub/weights.bin", false, true},    {&nested, "sub/notes.txt", false, false},
      {&nested, "sub/B.mlmodelc/x.json", false, false}, {&nested, "config.json", false, false},
      {&nestedAll, "sub", true, true},              {&nestedAll, "sub/B.mlmodelc", true, true},
      {&nestedAll, "other", true, false},           {&nestedAll, "sub/notes.txt", false, true},
      {&nestedAll, "top.json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*c.rule)(c.path, c.isDirectory), c.expected) << c.path << (c.isDirectory ? " (folder)" : "");
  }
}

TEST_F(ModelHubDownloadTest, SubPathDownloadStoresRelativePathsAndFindsRootCompanions) {
  serve(kNestedRemote, {{"optimized/ami/A.mlmodelc/coremldata.bin", 10},
                        {"optimized/ami/A.mlmodelc/weights/weight.bin", 20},
                        {"optimized/ami/B.mlmodelc/coremldata.bin", 10},
                        {"optimized/ami/config.json", 5},
                        {"optimized/ami/notes.txt", 5},
                        {"optimized/ch/other.bin", 5},
                        {"vocab.json", 7},
                        {"README.md", 3}});
  ModelHub::download(kNested, models, "A", {"vocab.json"}, DownloadConfig::defaults(), {}, std::nullopt, {}, clock);

  const fs::path folder = models / "ls-eend/ami";
  EXPECT_EQ(fs::file_size(folder / "A.mlmodelc/weights/weight.bin"), 20u);
  EXPECT_EQ(fs::file_size(folder / "A.mlmodelc/coremldata.bin"), 10u);
  EXPECT_EQ(fs::file_size(folder / "config.json"), 5u);
  EXPECT_EQ(fs::file_size(folder / "vocab.json"), 7u);
  EXPECT_EQ(resolvedPaths(), (std::vector<std::string>{"optimized/ami/A.mlmodelc/coremldata.bin",
                                                       "optimized/ami/A.mlmodelc/weights/weight.bin",
                                                       "optimized/ami/config.json", "vocab.json"}));
  const std::string tree = "/api/models/" + kNestedRemote + "/tree/main";
  EXPECT_TRUE(hub->requestsTo(tree + "/optimized/ami/B.mlmodelc").empty());
  EXPECT_EQ(hub->requestsTo(tree).size(), 1u);  // the root look-up, not recursive
  EXPECT_TRUE(hub->requestsTo(tree + "/optimized").empty());

  // Everything present: nothing is fetched again.
  hub->clearRequests();
  ModelHub::download(kNested, models, "A", {"vocab.json"}, DownloadConfig::defaults(), {}, std::nullopt, {}, clock);
  EXPECT_TRUE(resolvedPaths().empty());
}

TEST_F(ModelHubDownloadTest, MissingRequiredNamesAndOfflineMode) {
  serve(kNestedRemote, {{"optimized/ami/config.json", 5}, {"B.mlmodelc/coremldata.bin", 3}});
  try {
    ModelHub::download(kNested, models, "B", {}, DownloadConfig::defaults(), {}, std::nullopt, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_EQ(error.path(), "B.mlmodelc");  // bundles are never looked for at the root
  }

  fs::remove_all(models);
  hub->clearRequests();
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::download(kPlain, models, "A.mlmodelc");
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.operation(), "download(sortformer)");
  }
  try {
    ModelHub::download(kPlain, "voices", models, DownloadConfig::defaults());
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.operation(), "download(sortformer/voices)");
  }
  EXPECT_FALSE(fs::exists(models));
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ModelHubDownloadTest, ProgressCountsFetchedAndPresentFiles) {
  serve(kPlainRemote, {{"A.mlmodelc/coremldata.bin", 100}, {"A.mlmodelc/weights.bin", 300}});
  ProgressReports reports;
  ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), reports.handler(), std::nullopt,
                     {}, clock);
  EXPECT_EQ(reports.list.front(), listing());
  EXPECT_EQ(reports.count(downloading(0.125, 1, 2, 100, 400)), 1u);
  EXPECT_EQ(reports.list.back(), downloading(0.5, 2, 2, 400, 400));
  EXPECT_EQ(reports.count(downloading(0.5, 2, 2, 400, 400)), 1u);
  for (const auto& report : reports.list) EXPECT_LE(report.fractionCompleted, 0.5);

  // The first file already present: its bytes count from the first report,
  // but it makes no report of its own.
  fs::remove(models / "sortformer/A.mlmodelc/weights.bin");
  ProgressReports again;
  ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), again.handler(), std::nullopt, {},
                     clock);
  ASSERT_GE(again.list.size(), 3u);
  EXPECT_EQ(again.list[0], listing());
  EXPECT_EQ(again.list[1], downloading(0.125, 0, 2, 100, 400));
  EXPECT_EQ(again.count(downloading(0.125, 1, 2, 100, 400)), 0u);
  EXPECT_EQ(again.list.back(), downloading(0.5, 2, 2, 400, 400));
  for (std::size_t i = 2; i < again.list.size(); ++i) {
    EXPECT_GT(again.list[i].fractionCompleted, 0.125);
    EXPECT_GT(again.list[i].completedBytes, 100);
  }
}

TEST_F(ModelHubDownloadTest, AResumedDownloadCountsItsKeptAndCompleteFilesFirstAndNeverGoesBack) {
  const std::string content(100000, 'm');
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v2\"";
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    hub->addFile(kPlainRemote, std::string("A.mlmodelc/") + name, content, tagged);
  }
  // An earlier run kept 60,000 bytes of a version the hub has replaced since
  // (the file starts over), and finished another file. The remaining one is
  // damaged on the way the first time and fetched again from its first byte.
  const fs::path folder = models / "sortformer/A.mlmodelc";
  fs::create_directories(folder);
  std::ofstream(folder / "a.bin.partial", std::ios::binary) << std::string(60000, 'o');
  std::ofstream(folder / "a.bin.partial.etag") << "\"v1\"";
  std::ofstream(folder / "c.bin", std::ios::binary) << content;
  const std::string b = "/" + kPlainRemote + "/resolve/main/A.mlmodelc/b.bin";
  hub->script(b, {HubAnswer::with(200, std::string(100000, 'x'))});

  ProgressReports reports;
  ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), reports.handler(), std::nullopt,
                     {}, clock);
  EXPECT_EQ(readFile(folder / "a.bin"), content);
  EXPECT_EQ(readFile(folder / "b.bin"), content);
  EXPECT_EQ(hub->requestsTo("/" + kPlainRemote + "/resolve/main/A.mlmodelc/a.bin").at(0).header("If-Range"),
            "\"v1\"");
  EXPECT_EQ(hub->requestsTo(b).size(), 2u);
  ASSERT_GE(reports.list.size(), 3u);
  EXPECT_EQ(reports.list[1], downloading(0.5 * (160000.0 / 300000), 0, 3, 160000, 300000));
  for (std::size_t i = 2; i < reports.list.size(); ++i) {
    EXPECT_GE(reports.list[i].completedBytes, reports.list[i - 1].completedBytes) << "report " << i;
    EXPECT_GE(reports.list[i].fractionCompleted, reports.list[i - 1].fractionCompleted) << "report " << i;
  }
  EXPECT_EQ(reports.list.back(), downloading(0.5, 2, 3, 300000, 300000));
}

TEST_F(ModelHubDownloadTest, ListedSizesPastTheLargestNumberAddUpWithoutOverflow) {
  // The listing claims a size no file has; the one file that is there is
  // fetched, and the other fails its size check.
  hub->addFile(kPlainRemote, "A.mlmodelc/a.bin", std::string(10, 'a'));
  hub->addFile(kPlainRemote, "A.mlmodelc/b.bin", std::string(10, 'b'));
  HubAnswer claimed = HubAnswer::with(200, R"([{"type":"file","path":"A.mlmodelc/a.bin","size":10},)"
                                           R"({"type":"file","path":"A.mlmodelc/b.bin","size":9223372036854775807}])");
  claimed.contentType = "application/json";
  hub->script("/api/models/" + kPlainRemote + "/tree/main/A.mlmodelc", {claimed});
  ProgressReports reports;
  try {
    ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), reports.handler(),
                       std::nullopt, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(error.path(), "A.mlmodelc/b.bin");
  }
  EXPECT_EQ(readFile(models / "sortformer/A.mlmodelc/a.bin"), std::string(10, 'a'));
  ASSERT_GE(reports.list.size(), 3u);
  EXPECT_EQ(reports.count(downloading(0.5 * (10.0 / 9223372036854775807.0), 1, 2, 10,
                                      std::numeric_limits<std::int64_t>::max())),
            1u);
  for (const auto& report : reports.list) {
    EXPECT_GE(report.completedBytes, 0);
    EXPECT_LE(report.completedBytes, report.totalBytes);
    EXPECT_GE(report.fractionCompleted, 0.0);
    EXPECT_LE(report.fractionCompleted, 0.5);
  }
}

TEST_F(ModelHubDownloadTest, UnsizedAndEmptyFiles) {
  test_support::HubFileOptions unsized;
  unsized.omitSizeInListing = true;
  serve(kPlainRemote, {{"A.mlmodelc/a.bin", 10}, {"A.mlmodelc/b.bin", 10}, {"A.mlmodelc/c.bin", 10}}, unsized);
  ProgressReports reports;
  ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), reports.handler(), std::nullopt,
                     {}, clock);
  // Without sizes, the fractions go by count.
  EXPECT_EQ(reports.list,
            (std::vector<DownloadProgress>{listing(), downloading(0.0, 0, 3), downloading(0.5 / 3, 1, 3),
                                           downloading(0.5 * 2 / 3, 2, 3), downloading(0.5, 3, 3)}));

  serve(kPlainRemote, {{"E.mlmodelc/empty.bin", 0}});
  hub->clearRequests();
  ProgressReports empty;
  ModelHub::download(kPlain, models, "E.mlmodelc", {}, DownloadConfig::defaults(), empty.handler(), std::nullopt, {},
                     clock);
  EXPECT_TRUE(fs::is_regular_file(models / "sortformer/E.mlmodelc/empty.bin"));
  EXPECT_TRUE(resolvedPaths().empty());
  EXPECT_EQ(empty.list, (std::vector<DownloadProgress>{listing(), downloading(0.0, 0, 1)}));
}

TEST_F(ModelHubDownloadTest, BlockingFilesInsideTheModelsFolderAreReplaced) {
  serve(kPlainRemote, {{"A.mlmodelc/weights/w.bin", 10}});
  fs::create_directories(models / "sortformer/A.mlmodelc");
  std::ofstream(models / "sortformer/A.mlmodelc/weights") << "stale";
  captureStderr([&] {
    ModelHub::download(kPlain, models, "A.mlmodelc", {}, DownloadConfig::defaults(), {}, std::nullopt, {}, clock);
  });
  EXPECT_EQ(fs::file_size(models / "sortformer/A.mlmodelc/weights/w.bin"), 10u);
}

class ModelHubFolderTest : public ModelHubDownloadTest {
 protected:
  // Serves `count` files below "voices", each answer held for `delay` while
  // the number of transfers in flight is tracked. Until `awaitedInFlight`
  // transfers have been in flight together, each answer is also held back
  // (for at most a few seconds), so a loaded machine that starts the workers
  // late still shows how many may run at once.
  void serveSlowly(int count, std::chrono::milliseconds delay) {
    for (int i = 0; i < count; ++i) {
      const std::string path = "voices/v" + std::to_string(i) + ".bin";
      hub->addFile(kPlainRemote, path, std::string(100, 'v'));
      hub->handle("/" + kPlainRemote + "/resolve/main/" + path, [this, delay](const test_support::HubRequest&) {
        {
          std::unique_lock lock(inFlightMutex);
          maxInFlight = std::max(maxInFlight.load(), ++inFlight);
          inFlightChanged.notify_all();
          inFlightChanged.wait_for(lock, 5s, [this] { return maxInFlight >= awaitedInFlight; });
        }
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(inFlightMutex);
        --inFlight;
        return HubAnswer::with(200, std::string(100, 'v'));
      });
    }
  }

  std::mutex inFlightMutex;
  std::condition_variable inFlightChanged;
  int inFlight = 0;
  std::atomic<int> maxInFlight{0};
  std::atomic<int> awaitedInFlight{0};
};

TEST_F(ModelHubFolderTest, FetchesUpToTheConcurrencyLimitWithOrderedProgress) {
  serveSlowly(10, 50ms);
  hub->addFile(kPlainRemote, "voices/skipped/x.bin", "x");
  hub->addFile(kPlainRemote, "elsewhere.bin", "x");
  DownloadConfig config = DownloadConfig::defaults();
  config.maxConcurrentFiles = 4;
  awaitedInFlight = 4;
  ProgressReports reports;
  ModelHub::download(kPlain, "voices", models, config, reports.handler(),
                     [](const std::string& path) { return path == "voices/skipped"; }, std::nullopt, {}, clock);
  EXPECT_EQ(maxInFlight.load(), 4);
  EXPECT_EQ(readFile(models / "voices/v7.bin"), std::string(100, 'v'));
  EXPECT_FALSE(fs::exists(models / "voices/skipped"));
  EXPECT_TRUE(hub->requestsTo("/api/models/" + kPlainRemote + "/tree/main/voices/skipped").empty());
  ASSERT_GE(reports.list.size(), 3u);
  EXPECT_EQ(reports.list[0], listing());
  EXPECT_EQ(reports.list[1], downloading(0.0, 0, 10, 0, 1000));
  EXPECT_EQ(reports.list.back(), downloading(1.0, 10, 10, 1000, 1000));
  for (std::size_t i = 2; i < reports.list.size(); ++i) {
    EXPECT_GE(reports.list[i].fractionCompleted, reports.list[i - 1].fractionCompleted);
  }

  // A limit of 0 means one at a time; present files still count as done.
  fs::remove(models / "voices/v3.bin");
  fs::remove(models / "voices/v5.bin");
  maxInFlight = 0;
  awaitedInFlight = 1;
  config.maxConcurrentFiles = 0;
  ProgressReports again;
  ModelHub::download(kPlain, "voices", models, config, again.handler(), {}, std::nullopt, {}, clock);
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(again.list.back(), downloading(1.0, 11, 11, 1001, 1001));
}

TEST_F(ModelHubFolderTest, AResumedDownloadCountsItsKeptAndCompleteFilesFromTheStart) {
  const std::string content(100000, 'v');
  test_support::HubFileOptions tagged;
  tagged.etag = "\"v1\"";
  hub->addFile(kPlainRemote, "voices/a.bin", content, tagged);
  hub->addFile(kPlainRemote, "voices/b.bin", content, tagged);
  hub->addFile(kPlainRemote, "voices/c.bin", content, tagged);
  // An earlier run kept 60,000 bytes of one file and finished another.
  fs::create_directories(models / "voices");
  std::ofstream(models / "voices/a.bin.partial", std::ios::binary) << content.substr(0, 60000);
  std::ofstream(models / "voices/a.bin.partial.etag") << "\"v1\"";
  std::ofstream(models / "voices/c.bin", std::ios::binary) << content;

  ProgressReports reports;
  ModelHub::download(kPlain, "voices", models, DownloadConfig::defaults(), reports.handler(), {}, std::nullopt, {},
                     clock);
  ASSERT_GE(reports.list.size(), 2u);
  EXPECT_EQ(reports.list[1], downloading(160000.0 / 300000, 0, 3, 160000, 300000));
  EXPECT_EQ(reports.list.back(), downloading(1.0, 3, 3, 300000, 300000));
  EXPECT_EQ(readFile(models / "voices/a.bin"), content);
  EXPECT_EQ(hub->requestsTo("/" + kPlainRemote + "/resolve/main/voices/a.bin").at(0).header("Range"),
            "bytes=60000-");
  EXPECT_TRUE(hub->requestsTo("/" + kPlainRemote + "/resolve/main/voices/c.bin").empty());
}

TEST_F(ModelHubFolderTest, ProgressNeverGoesBackWhenAFileIsFetchedAgain) {
  const std::string content(200000, 'v');
  hub->addFile(kPlainRemote, "voices/a.bin", content);
  // Damaged on the way the first time (the listing names its hash): fetched
  // once more from its first byte.
  const std::string path = "/" + kPlainRemote + "/resolve/main/voices/a.bin";
  hub->script(path, {HubAnswer::with(200, std::string(200000, 'x'))});

  ProgressReports reports;
  ModelHub::download(kPlain, "voices", models, DownloadConfig::defaults(), reports.handler(), {}, std::nullopt, {},
                     clock);
  EXPECT_EQ(readFile(models / "voices/a.bin"), content);
  EXPECT_EQ(hub->requestsTo(path).size(), 2u);
  ASSERT_GE(reports.list.size(), 3u);
  for (std::size_t i = 2; i < reports.list.size(); ++i) {
    EXPECT_GE(reports.list[i].completedBytes, reports.list[i - 1].completedBytes) << "report " << i;
    EXPECT_GE(reports.list[i].fractionCompleted, reports.list[i - 1].fractionCompleted) << "report " << i;
  }
  EXPECT_EQ(reports.list.back(), downloading(1.0, 1, 1, 200000, 200000));
}

TEST_F(ModelHubFolderTest, FirstFailureCancelsTheRestAndIsThrown) {
  serveSlowly(6, 200ms);
  hub->handle("/" + kPlainRemote + "/resolve/main/voices/v2.bin",
              [](const test_support::HubRequest&) { return HubAnswer::with(404, "Entry not found"); });
  DownloadConfig config = DownloadConfig::defaults();
  config.maxConcurrentFiles = 3;
  const auto start = std::chrono::steady_clock::now();
  try {
    ModelHub::download(kPlain, "voices", models, config, {}, {}, std::nullopt, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(error.path(), "voices/v2.bin");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(fs::exists(models / "voices/v5.bin"));
}

TEST_F(ModelHubFolderTest, AFolderWhoseNameNeedsEncodingIsListedAndFetched) {
  hub->addFile(kPlainRemote, "voices de#1/v 1?.bin", "one");
  hub->addFile(kPlainRemote, "voices de#1/sub/v2.bin", "two");
  ModelHub::download(kPlain, "voices de#1", models, DownloadConfig::defaults(), {}, {}, std::nullopt, {}, clock);
  EXPECT_EQ(readFile(models / "voices de#1/v 1?.bin"), "one");
  EXPECT_EQ(readFile(models / "voices de#1/sub/v2.bin"), "two");
  const std::string tree = "/api/models/" + kPlainRemote + "/tree/main/";
  ASSERT_EQ(hub->requestsTo(tree + "voices de#1").size(), 1u);
  EXPECT_EQ(hub->requestsTo(tree + "voices de#1")[0].target, tree + "voices%20de%231");
  ASSERT_EQ(hub->requestsTo(tree + "voices de#1/sub").size(), 1u);
  EXPECT_EQ(hub->requestsTo("/" + kPlainRemote + "/resolve/main/voices de#1/v 1?.bin").at(0).target,
            "/" + kPlainRemote + "/resolve/main/voices%20de%231/v%201%3F.bin");
}

TEST_F(ModelHubFolderTest, EmptyFolderFinishesAtOnce) {
  hub->addFile(kPlainRemote, "other/x.bin", "x");
  ProgressReports reports;
  ModelHub::download(kPlain, "empty", models, DownloadConfig::defaults(), reports.handler(), {}, std::nullopt, {},
                     clock);
  EXPECT_EQ(reports.list, (std::vector<DownloadProgress>{listing(), downloading(1.0, 0, 0)}));
}

TEST_F(ModelHubDownloadTest, SmallFileFetches) {
  hub->addFile(kPlainRemote, "vocab.json", R"({"a":1})");
  ::setenv("HF_TOKEN", "secret", 1);
  const std::string url = hub->baseUrl() + "/" + kPlainRemote + "/resolve/main/vocab.json";
  EXPECT_EQ(ModelHub::fetchFile(url, "vocab.json", 3, 1.0, {}, clock), R"({"a":1})");
  EXPECT_EQ(hub->requests().back().header("Authorization"), "Bearer secret");

  hub->script("/busy", {HubAnswer::with(503, "", {{"Retry-After", "5"}}), HubAnswer::with(200, "ok")});
  EXPECT_EQ(ModelHub::fetchFile(hub->baseUrl() + "/busy", "busy", 2, 1.0, {}, clock), "ok");
  EXPECT_EQ(clock.totalSlept(), std::chrono::duration_cast<Clock::Duration>(5s));

  const auto missing = ModelHub::fetchWithAuth(hub->baseUrl() + "/missing");
  EXPECT_EQ(missing.response.statusCode, 404);
  EXPECT_EQ(hub->requests().back().header("Authorization"), "Bearer secret");

  hub->clearRequests();
  ModelHub::setOfflineMode(true);
  try {
    ModelHub::fetchFile(url, "vocab.json", 3, 1.0, {}, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.operation(), "fetchFile(vocab.json)");
  }
  try {
    ModelHub::fetchWithAuth(url);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.operation(), "fetchWithAuth(" + url + ")");
  }
  EXPECT_TRUE(hub->requests().empty());
}

// A listing page that stops after its headers.
HubAnswer silentListing() {
  HubAnswer silent = HubAnswer::with(200, R"([{"type":"file","path":"vocab.json","size":7}])");
  silent.contentType = "application/json";
  silent.stallAfter = 0;
  silent.stallFor = 10s;
  return silent;
}

TEST_F(ModelHubDownloadTest, ListingsAndSmallFetchesStallLikeFileDownloads) {
  // Every answer stops after its headers.
  const HubAnswer silent = silentListing();
  const std::string tree = "/api/models/" + kPlainRemote + "/tree/main";
  hub->script(tree, {silent, silent, silent, silent});  // a listing page is tried as often as a file
  hub->script("/small", {silent, silent});
  const DownloadConfig config{30.0, 1, 0.2, 4};
  const std::string small = hub->baseUrl() + "/small";

  const std::vector<std::pair<const char*, std::function<void()>>> transfers = {
      {"listing", [&] { ModelHub::download(kPlain, models, std::nullopt, {}, config, {}, std::nullopt, {}, clock); }},
      {"fetchFile", [&] { ModelHub::fetchFile(small, "small", 1, 1.0, {}, clock, config); }},
      {"fetchWithAuth", [&] { ModelHub::fetchWithAuth(small, {}, config); }},
  };
  for (const auto& [name, transfer] : transfers) {
    const auto start = std::chrono::steady_clock::now();
    try {
      transfer();
      ADD_FAILURE() << name << " did not stall";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::stalled) << name << ": " << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << name;
  }
}

// Retried, the stalled attempts of a listing would add up; one deadline
// bounds them all and names the repository.
TEST_F(ModelHubDownloadTest, AStalledListingEndsAtOneDeadline) {
  const HubAnswer silent = silentListing();
  const std::string tree = "/api/models/" + kPlainRemote + "/tree/main";
  hub->script(tree, {silent, silent, silent, silent});
  DownloadConfig config{30.0, 1, 0.3, 4};  // each attempt stalls for at least 0.3 s
  config.listingTimeout = 0.8;
  const auto start = std::chrono::steady_clock::now();
  try {
    ModelHub::download(kPlain, models, std::nullopt, {}, config, {}, std::nullopt, {}, clock);
    ADD_FAILURE() << "the listing ended";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::listingTimedOut) << error.what();
    EXPECT_EQ(error.repo(), kPlainRemote);
    EXPECT_STREQ(error.what(), ("The file listing of " + kPlainRemote + " timed out after 0.8 s.").c_str());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(hub->requestsTo(tree).size(), 4u);

  config.listingTimeout = -1.0;
  EXPECT_THROW(ModelHub::download(kPlain, models, std::nullopt, {}, config, {}, std::nullopt, {}, clock),
               std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
