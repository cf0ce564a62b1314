#include "kestrelvox/download/retry_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/net/net_error.h"

namespace kestrelvox {
namespace {

using namespace std::chrono_literals;
using platform::net::NetError;

const AppLogger logger("RetryPolicyTest");

std::exception_ptr ptr(auto error) { return std::make_exception_ptr(error); }

TEST(RetryPolicy, RetriesTransientFailuresWithExponentialBackoff) {
  ManualClock clock;
  std::vector<int> attempts;
  EXPECT_THROW(RetryPolicy::withRetry(
                   "file.bin", 4, 1.0, logger,
                   [&](int attempt) -> int {
                     attempts.push_back(attempt);
                     throw NetError(NetError::Code::networkConnectionLost);
                   },
                   clock),
               NetError);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(clock.totalSlept(), 7s);  // 1 + 2 + 4

  attempts.clear();
  const int value = RetryPolicy::withRetry(
      "file.bin", 4, 1.0, logger,
      [&](int attempt) {
        attempts.push_back(attempt);
        if (attempt < 3) throw DownloadError::stalled("file.bin", 1);
        return 42;
      },
      clock);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(attempts.size(), 3u);
}

TEST(RetryPolicy, FinalErrorsAreThrownAtOnceAndUnwrapped) {
  ManualClock clock;
  int calls = 0;
  auto notRetryable = [&](int) -> int {
    ++calls;
    throw DownloadError::downloadFailed("f", ptr(HttpStatusError(404)));
  };
  EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1.0, logger, notRetryable, clock), DownloadError);
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto hinted = [&](int) -> int {
    ++calls;
    throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 120.0);
  };
  try {
    RetryPolicy::withRetry("f", 2, 1.0, logger, hinted, clock);
    FAIL();
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::rateLimited);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(clock.totalSlept(), 30s);  // the hint is capped

  calls = 0;
  EXPECT_THROW(RetryPolicy::withRetry("f", 1, 1.0, logger,
                                      [&](int) -> int {
                                        ++calls;
                                        throw NetError(NetError::Code::timedOut);
                                      },
                                      clock),
               NetError);
  EXPECT_EQ(calls, 1);
}

TEST(RetryPolicy, DelayHonoursHintsAndStaysBounded) {
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(1, 1.0, 0), 1.0);
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(3, 1.0, 0.5), 4.0);
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(3, 1.0, 4.0), 4.0);
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(1, 1.0, 120.0), 30.0);
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(12, 1.0, 0), RetryPolicy::maxBackoff);
  EXPECT_DOUBLE_EQ(RetryPolicy::retryDelay(2000, 1.0, 0), RetryPolicy::maxBackoff);
}

TEST(RetryPolicy, CancellationDuringBackoffEndsTheLoop) {
  std::stop_source source;
  SystemClock clock;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  EXPECT_THROW(RetryPolicy::withRetry("f", 4, 30.0, logger,
                                      [&](int) -> int {
                                        ++calls;
                                        throw NetError(NetError::Code::timedOut);
                                      },
                                      clock, source.get_token()),
               CancellationError);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RetryPolicy, Classifiers) {
  using Code = NetError::Code;
  for (Code code : {Code::timedOut, Code::cannotFindHost, Code::cannotConnectToHost, Code::networkConnectionLost,
                    Code::dnsLookupFailed, Code::resourceUnavailable, Code::notConnectedToInternet,
                    Code::secureConnectionFailed}) {
    EXPECT_TRUE(RetryPolicy::isRetryable(ptr(NetError(code))));
  }
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(NetError(Code::cancelled))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(NetError(Code::badURL))));
  EXPECT_TRUE(RetryPolicy::isRetryable(ptr(DownloadError::rateLimited(429, ""))));
  EXPECT_TRUE(RetryPolicy::isRetryable(ptr(DownloadError::invalidArtifact("p", "r"))));
  EXPECT_TRUE(RetryPolicy::isRetryable(ptr(DownloadError::downloadFailed("p", ptr(HttpStatusError(503))))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(DownloadError::downloadFailed("p", ptr(HttpStatusError(404))))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(DownloadError::downloadFailed("p", ptr(std::runtime_error("x"))))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(DownloadError::networkDisabled("x"))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(DownloadError::htmlErrorResponse("x", ""))));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(CancellationError())));
  EXPECT_FALSE(RetryPolicy::isRetryable(ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "")), 1))));

  EXPECT_TRUE(isCancellation(ptr(CancellationError())));
  EXPECT_TRUE(isCancellation(ptr(NetError(Code::cancelled))));
  EXPECT_FALSE(isCancellation(ptr(NetError(Code::timedOut))));
  // A cancellation three links down a cause chain.
  std::exception_ptr chained;
  try {
    try {
      try {
        throw NetError(Code::cancelled);
      } catch (...) {
        std::throw_with_nested(std::runtime_error("second"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("first"));
    }
  } catch (...) {
    chained = std::current_exception();
  }
  EXPECT_TRUE(isCancellation(chained));
  EXPECT_FALSE(isCancellation(ptr(std::runtime_error("plain"))));
}

}  // namespace
}  // namespace kestrelvox
