#include "kestrelvox/download/hf_tree_lister.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/download/hub_test.h"

namespace kestrelvox {
namespace {

using test_support::HubAnswer;

const std::string kTree = "/api/models/Org/models/tree/main";

class HFTreeListerTest : public HubTest {
 protected:
  std::vector<RemoteFile> list(const std::string& startingAt = "",
                               HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return HFTreeLister::listTree(kRepo, startingAt, include, HFTreeLister::fetch(HFClient::session()));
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
};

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
                                            {"b.mlmodelc/coremldata.bin", 5},
                                            {"b.mlmodelc/weights/weight.bin", 7},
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
      {"type": "directory", "path": "../up"}
  ])")});
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"whole.bin", 10}, {"fraction.bin", -1}, {"text.bin", -1}}));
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
  EXPECT_EQ(list(), (std::vector<RemoteFile>{{"dir #1/what?.bin", 1}}));
  ASSERT_EQ(hub->requestsTo(kTree + "/dir #1").size(), 1u);
  EXPECT_EQ(hub->requestsTo(kTree + "/dir #1")[0].target, kTree + "/dir%20%231");
}

TEST_F(HFTreeListerTest, HubFailuresBecomeTypedErrors) {
  hub->script(kTree + "/sub", {json("<html>busy</html>", 503)});
  hub->addFile(kRepo, "sub/x.bin", "x");
  DownloadError busy = listingError();
  EXPECT_EQ(busy.kind(), DownloadError::Kind::rateLimited);
  EXPECT_EQ(busy.statusCode(), 503);
  EXPECT_EQ(busy.message(), "Rate limited while listing files in sub (HTTP 503)");

  hub->script(kTree, {json("<!DOCTYPE html>", 429)});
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
                                      HFTreeLister::fetch(HFClient::session(), source.get_token())),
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
