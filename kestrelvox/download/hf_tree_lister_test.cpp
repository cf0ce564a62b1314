#include "kestrelvox/download/hf_tree_lister.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/sys/json_text.h"
#include "platform/sys/sha256.h"
#include "test_support/download/hub_test.h"

namespace kestrelvox {
namespace {

using namespace std::chrono_literals;
using test_support::HubAnswer;

const std::string kTree = "/api/models/Org/models/tree/main";

class HFTreeListerTest : public HubTest {
 protected:
  std::vector<RemoteFile> list(const std::string& startingAt = "",
                               HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return HFTreeLister::listTree(kRepo, startingAt, include, HFTreeLister::fetch(HFClient::session()), clock);
  }

  DownloadError listingError(const std::string& startingAt = "") {
    try {
      list(startingAt);
    } catch (const DownloadError& error) {
      return error;
    }
    ADD_FAILURE() << "the listing did not fail";
    return DownloadError::invalidResponse();
  }

  static HubAnswer json(const std::string& body, int status = 200) {
    HubAnswer answer = HubAnswer::with(status, body);
    answer.contentType = "application/json";
    return answer;
  }

  ManualClock clock;
};

std::string sha256Of(std::string_view content) {
  platform::sys::Sha256 hash;
  hash.update(content);
  return hash.hexDigest();
}

TEST_F(HFTreeListerTest, ListsDepthFirstAcrossPages) {
  hub->addFile(kRepo, "b.mlmodelc/coremldata.bin", "model");
  hub->addFile(kRepo, "b.mlmodelc/weights/weight.bin", "weights");
  hub->addFile(kRepo, "c.json", "{}");
  test_support::HubFileOptions noSize;
  noSize.omitSizeInListing = true;
  hub->addFile(kRepo, "a.txt", "aaa", noSize);
  hub->addFile(kRepo, "skipped/x.bin", "x");
  hub->setListingPageSize(1);

  const auto files = list("", [](const std::string& path, bool isDirectory) {
    return !(isDirectory && path == "skipped");
  });
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"a.txt", -1},
                                            {"b.mlmodelc/coremldata.bin", 5, sha256Of("model")},
                                            {"b.mlmodelc/weights/weight.bin", 7, sha256Of("weights")},
                                            {"c.json", 2}}));
  EXPECT_TRUE(hub->requestsTo(kTree + "/skipped").empty());
  EXPECT_EQ(hub->requestsTo(kTree).size(), 4u);  // four root entries, one per page
}

TEST_F(HFTreeListerTest, EntriesAreReadLeniently) {
  hub->script(kTree, {json(R"([
      {"type": "file", "path": "whole.bin", "size": 10},
      {"type": "file", "path": "fraction.bin", "size": 1.5},
      {"type": "file", "path": "text.bin", "size": "12"},
      {"type": "symlink", "path": "link"},
      {"type": "file"},
      {"type": "file", "path": "../escape.bin", "size": 1},
      {"type": "file", "path": "/absolute.bin", "size": 1},
      {"type": "file", "path": "a//b.bin", "size": 1},
      {"type": "directory", "path": "../up"},
      {"type": "file", "path": "large.bin", "size": 3,
       "lfs": {"oid": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "size": 12345}},
      {"type": "file", "path": "odd.bin", "size": 4, "lfs": {"oid": "not-a-hash", "size": 4}},
      {"type": "file", "path": "unsized.bin", "size": 5,
       "lfs": {"oid": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}
  ])")});
  // The hash and the size it covers come from the "lfs" object; a hash that
  // cannot be read, or whose size is missing, is not kept.
  EXPECT_EQ(list(), (std::vector<RemoteFile>{
                        {"whole.bin", 10},
                        {"fraction.bin", -1},
                        {"text.bin", -1},
                        {"large.bin", 12345, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                        {"odd.bin", 4},
                        {"unsized.bin", 5}}));
  EXPECT_EQ(hub->requests().size(), 1u);

  hub->script(kTree, {json("[]")});
  EXPECT_TRUE(list().empty());
}

TEST_F(HFTreeListerTest, RepeatedPagesAndSelfListingDirectoriesEndTheListing) {
  const std::string first = hub->baseUrl() + kTree;
  const std::string second = first + "?cursor=2";
  hub->handle(kTree, [&](const test_support::HubRequest& request) {
    if (request.target.find("cursor=2") != std::string::npos) {
      HubAnswer page = json(R"([{"type":"file","path":"two.bin","size":2}])");
      page.headers = {{"Link", "<" + first + ">; rel=\"next\""}};
      return page;
    }
    HubAnswer page = json(R"([{"type":"file","path":"one.bin","size":1}])");
    page.headers = {{"Link", "<" + second + ">; rel=\"next\""}};
    return page;
  });
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"one.bin", 1}, {"two.bin", 2}}));
  EXPECT_EQ(hub->requests().size(), 2u);

  // A directory whose listing names itself again must not recurse for ever.
  hub->handle(kTree + "/loop", [&](const test_support::HubRequest&) {
    return json(R"([{"type":"directory","path":"loop"},{"type":"file","path":"loop/f.bin","size":3}])");
  });
  hub->clearRequests();
  EXPECT_EQ(list("loop"), (std::vector<RemoteFile>{{"loop/f.bin", 3}}));
  EXPECT_EQ(hub->requests().size(), 1u);
}

TEST_F(HFTreeListerTest, DirectoryNamesArePercentEncodedInRequests) {
  hub->addFile(kRepo, "dir #1/what?.bin", "q");
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"dir #1/what?.bin", 1, sha256Of("q")}}));
  ASSERT_EQ(hub->requestsTo(kTree + "/dir #1").size(), 1u);
  EXPECT_EQ(hub->requestsTo(kTree + "/dir #1")[0].target, kTree + "/dir%20%231");
}

TEST_F(HFTreeListerTest, RateLimitedPagesWaitAndRetryLikeFileDownloads) {
  hub->addFile(kRepo, "sub/x.bin", "x");
  HubAnswer later = json("<html>busy</html>", 503);
  later.headers = {{"Retry-After", "7"}};
  hub->script(kTree + "/sub", {json("", 503), later});
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(hub->requestsTo(kTree + "/sub").size(), 3u);
  EXPECT_EQ(clock.totalSlept(), 1s + 7s) << "the back-off, then the server's own delay";

  // Still busy after every attempt: the rate limit is the error.
  hub->clearRequests();
  for (int i = 0; i < 4; ++i) hub->script(kTree + "/sub", {json("<html>busy</html>", 503)});
  DownloadError busy = listingError();
  EXPECT_EQ(busy.kind(), DownloadError::Kind::rateLimited);
  EXPECT_EQ(busy.statusCode(), 503);
  EXPECT_EQ(busy.message(), "Rate limited while listing files in sub (HTTP 503)");
  EXPECT_EQ(hub->requestsTo(kTree + "/sub").size(), 4u);
}

TEST_F(HFTreeListerTest, AListingThatNeverEndsIsGivenUp) {
  // Every page points to a new next page, with one entry or a thousand.
  for (const int entries : {1, 1000}) {
    SCOPED_TRACE(entries);
    hub->clearRequests();
    hub->handle(kTree, [&](const test_support::HubRequest& request) {
      const auto cursor = request.target.find("cursor=");
      const int page = cursor == std::string::npos ? 0 : std::stoi(request.target.substr(cursor + 7));
      nlohmann::json body = nlohmann::json::array();
      for (int i = 0; i < entries; ++i) {
        std::string path = "p";
        path += std::to_string(page);
        path += '_';
        path += std::to_string(i);
        body.push_back({{"type", "file"}, {"path", path + ".json"}, {"size", 1}});
      }
      HubAnswer answer = json(platform::sys::dumpJson(body));
      answer.headers = {{"Link", "<" + hub->baseUrl() + kTree + "?cursor=" + std::to_string(page + 1) +
                                     ">; rel=\"next\""}};
      return answer;
    });
    const DownloadError error = listingError();
    EXPECT_EQ(error.kind(), DownloadError::Kind::listingTooLarge);
    EXPECT_EQ(error.path(), kRepo);
    const auto pages = hub->requestsTo(kTree).size();
    if (entries == 1) {
      EXPECT_EQ(pages, static_cast<std::size_t>(HFTreeLister::kMostPages));
    } else {
      EXPECT_EQ(pages, static_cast<std::size_t>(HFTreeLister::kMostEntries / entries + 1));
    }
  }
}

TEST_F(HFTreeListerTest, HubFailuresBecomeTypedErrors) {
  for (int i = 0; i < 4; ++i) hub->script(kTree, {json("<!DOCTYPE html>", 429)});
  EXPECT_EQ(listingError().message(), "Rate limited while listing files (HTTP 429)");

  HubAnswer page = HubAnswer::with(200, "<!DOCTYPE html><p>maintenance</p>");
  page.contentType = "text/html";
  hub->script(kTree, {page});
  EXPECT_EQ(listingError().kind(), DownloadError::Kind::htmlErrorResponse);

  hub->script(kTree, {json(R"({"error":"Repository not found"})", 404)});
  EXPECT_EQ(listingError().kind(), DownloadError::Kind::invalidResponse);

  // Not JSON: a download error naming the page and where the text went wrong.
  hub->script(kTree, {json("[{\"path\": nonsense}]")});
  const DownloadError garbled = listingError();
  EXPECT_EQ(garbled.kind(), DownloadError::Kind::downloadFailed);
  EXPECT_EQ(garbled.path(), hub->baseUrl() + kTree);
  EXPECT_NE(std::string(garbled.what()).find("not valid JSON (byte 12)"), std::string::npos) << garbled.what();
}

TEST_F(HFTreeListerTest, OfflineModeSendsNothing) {
  HFClient::setOfflineMode(true);
  const DownloadError error = listingError();
  EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
  EXPECT_NE(error.operation().find("tree/main"), std::string::npos);
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(HFTreeListerTest, StoppingTheCallerEndsTheListingAsACancellation) {
  HubAnswer slow = json(R"([{"type":"file","path":"one.bin","size":1}])");
  slow.stallAfter = 1;
  hub->script(kTree, {slow});
  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(HFTreeLister::listTree(kRepo, "", [](const std::string&, bool) { return true; },
                                      HFTreeLister::fetch(HFClient::session()), Clock::system(), source.get_token()),
               CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HFTreeListerTest, TokenIsNotSentToOtherHostsNamedInLinks) {
  test_support::FixtureHub elsewhere;
  elsewhere.script("/page2", {json(R"([{"type":"file","path":"two.bin","size":2}])")});
  HubAnswer page = json(R"([{"type":"file","path":"one.bin","size":1}])");
  page.headers = {{"Link", "<" + elsewhere.baseUrl() + "/page2>; rel=\"next\""}};
  hub->script(kTree, {page});
  ::setenv("HF_TOKEN", "secret", 1);

  EXPECT_EQ(list().size(), 2u);
  ASSERT_EQ(hub->requestsTo(kTree).size(), 1u);
  EXPECT_EQ(hub->requestsTo(kTree)[0].header("Authorization"), "Bearer secret");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST(RemoteFilePaths, OnlyPlainRelativePathsReachTheDisk) {
  EXPECT_EQ(localPathFor("/models/repo", "a/b.bin"), std::filesystem::path("/models/repo/a/b.bin"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/", "./a"}) {
    EXPECT_FALSE(isSafeRelativePath(bad)) << bad;
    EXPECT_THROW(localPathFor("/models/repo", bad), DownloadError) << bad;
  }
  EXPECT_TRUE(isSafeRelativePath("..a/b..c/.hidden"));
}

}  // namespace
}  // namespace kestrelvox
