#include "kestrelvox/download/hf_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/retry_policy.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/comma_locale.h"

namespace kestrelvox {
namespace {

using platform::net::HttpResponse;

HttpResponse withHeader(const std::string& name, const std::string& value) {
  HttpResponse response;
  response.statusCode = 200;
  response.headers.set(name, value);
  return response;
}

TEST(HFClient, NextPageFromLinkHeader) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(<https://h/p1>; rel="prev", <https://h/p3>; rel="next")", "https://h/p3"},
      {R"(<https://h/P3>; rel=next)", "https://h/P3"},
      {R"(<https://h/p3>; REL="NEXT")", "https://h/p3"},
      {R"(<https://h/p3>; rel="prev next")", "https://h/p3"},
      {R"(<https://h/p1>; rel="prev")", std::nullopt},
      {R"(https://h/p3; rel="next")", std::nullopt},
      {R"(<not a url>; rel="next", <https://h/p4>; rel="next")", std::nullopt},
  };
  for (const auto& [link, expected] : cases) {
    EXPECT_EQ(HFClient::nextPageURL(withHeader("link", link)), expected) << link;
  }
  EXPECT_FALSE(HFClient::nextPageURL(HttpResponse{}));

  // Links sent as separate fields count as one list.
  HttpResponse separate = withHeader("Link", R"(<https://h/p1>; rel="prev")");
  separate.headers.add("link", R"(<https://h/p3>; rel="next")");
  EXPECT_EQ(HFClient::nextPageURL(separate), "https://h/p3");
}

TEST(HFClient, MarkupDetection) {
  EXPECT_TRUE(HFClient::looksLikeHTML("  \n<!DOCTYPE HTML><html>"));
  EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?>"));
  EXPECT_FALSE(HFClient::looksLikeHTML("<svg></svg>"));
  EXPECT_FALSE(HFClient::looksLikeHTML("[]"));

  EXPECT_NO_THROW(HFClient::validateJSONResponse("[{\"a\":1}]", "dir"));
  EXPECT_NO_THROW(HFClient::validateJSONResponse("{}", "dir"));
  EXPECT_THROW(HFClient::validateJSONResponse("<svg></svg>", "dir"), DownloadError);
  // A multi-byte character cut at byte 512 is still valid JSON text.
  std::string json = "[\"" + std::string(509, 'a') + "\xC3\xA9\"]";
  EXPECT_NO_THROW(HFClient::validateJSONResponse(json, "dir"));

  std::string html = "\n  <html>" + std::string(300, 'x');
  try {
    HFClient::validateJSONResponse(html, "sub/dir");
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
    EXPECT_EQ(error.path(), "sub/dir");
    EXPECT_EQ(error.snippet(), "<html>" + std::string(94, 'x'));
  }
  try {
    HFClient::validateJSONResponse("<!doctype html>\xFF\xFE", "d");
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.snippet(), "");
  }
}

TEST(HFClient, RetryAfterAsSecondsOrDate) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));  // Tue, 14 Nov 2023 22:13:20 GMT
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"120", 120.0},
      {"1.5", 1.5},
      {"-5", 0.0},
      {"+2.5", 2.5},
      {"1e999", std::numeric_limits<double>::infinity()},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 10.0},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0.0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", value), clock), expected) << value;
  }
  EXPECT_FALSE(HFClient::retryAfter(HttpResponse{}, clock));
}

TEST(HFClient, RetryHintIsReadAndLoggedTheSameUnderACommaLocale) {
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  const auto hint = HFClient::retryAfter(withHeader("Retry-After", "1.5"));
  EXPECT_EQ(hint, 1.5);

  ManualClock clock;
  const std::string log = test_support::captureStderr([&] {
    EXPECT_EQ(RetryPolicy::withRetry("f.bin", 2, 1.0, AppLogger("Test"),
                                     [&](int attempt) {
                                       if (attempt == 1) {
                                         throw RetryPolicy::RetryAfterHint(
                                             std::make_exception_ptr(DownloadError::rateLimited(503, "m")), *hint);
                                       }
                                       return attempt;
                                     },
                                     clock),
              2);
  });
  EXPECT_NE(log.find("Retrying in 1.5s (server Retry-After)."), std::string::npos) << log;
}

TEST(HFClient, TokenGoesOnlyToTheHubOrigin) {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) ::unsetenv(name);
  ::setenv("REGISTRY_URL", "http://127.0.0.1:8080", 1);
  platform::net::HttpRequest request;
  request.url = "http://127.0.0.1:8080/api/models/a/b/tree/main";
  HFClient::authorize(request);
  EXPECT_FALSE(request.headers.contains("Authorization"));

  ::setenv("HUGGINGFACEHUB_API_TOKEN", "third", 1);
  ::setenv("HUGGING_FACE_HUB_TOKEN", "second", 1);
  EXPECT_EQ(HFClient::huggingFaceToken(), "second");
  ::setenv("HF_TOKEN", "", 1);
  EXPECT_EQ(HFClient::huggingFaceToken(), "");
  HFClient::authorize(request);
  EXPECT_EQ(request.headers.value("Authorization"), "Bearer ");

  ::setenv("HF_TOKEN", "secret", 1);
  platform::net::HttpRequest elsewhere;
  elsewhere.url = "http://127.0.0.1:9090/api/models/a/b/tree/main";
  HFClient::authorize(elsewhere);
  EXPECT_FALSE(elsewhere.headers.contains("Authorization"));
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "REGISTRY_URL"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kestrelvox
