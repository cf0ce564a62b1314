#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/clock.h"

// The retry loop every hub transfer runs in, and the classifiers deciding
// whether a failure is transient or a cancellation.
namespace kestrelvox::RetryPolicy {

// The server asked for a delay before the next attempt. Thrown by an attempt
// instead of the bare error; `withRetry` always unwraps it.
struct RetryAfterHint : std::runtime_error {
  RetryAfterHint(std::exception_ptr underlying, double retryAfter);
  std::exception_ptr underlying;
  double retryAfter;  // seconds
};

// The attempts and the least back-off of every hub transfer that a caller
// does not choose itself: file downloads and listing pages alike.
inline constexpr int hubAttempts = 4;
inline constexpr double hubMinBackoff = 1.0;

// The hint never stretches a delay beyond this.
inline constexpr double maxServerHint = 30.0;
// The exponential back-off never grows beyond this.
inline constexpr double maxBackoff = 60.0;

// True for transient failures: certain transport errors, rate limiting,
// stalls, invalid artifacts and 5xx answers.
bool isRetryable(const std::exception_ptr& error);

// True for a cancellation of the task or of its transfer, also when wrapped
// as a nested cause: the engine's one decider, under the policy's name.
using kestrelvox::isCancellation;

// The delay before the next attempt: max(back-off, min(hint, 30 s)) with the
// back-off minBackoff * 2^(attempt-1), itself capped at `maxBackoff`.
double retryDelay(int attempt, double minBackoff, double hint);

namespace detail {
// Rethrows the effective error when it is final; otherwise logs and sleeps.
void afterFailure(std::string_view label, int attempt, int maxAttempts, double minBackoff, const AppLogger& logger,
                  std::exception_ptr error, Clock& clock, std::stop_token token);
}  // namespace detail

// Runs `operation(attempt)` with attempt = 1, 2, ... until it returns, a
// failure is not retryable, or `maxAttempts` (at least 1) attempts failed;
// then throws the last failure. Cancellation during a back-off throws
// CancellationError.
template <typename Operation>
auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, Clock& clock = Clock::system(), std::stop_token token = {})
    -> decltype(operation(1)) {
  for (int attempt = 1;; ++attempt) {
    try {
      return operation(attempt);
    } catch (...) {
      detail::afterFailure(label, attempt, maxAttempts, minBackoff, logger, std::current_exception(), clock, token);
    }
  }
}

}  // namespace kestrelvox::RetryPolicy
