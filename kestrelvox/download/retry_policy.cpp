#include "kestrelvox/download/retry_policy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kestrelvox/download/download_error.h"
#include "platform/net/net_error.h"
#include "platform/sys/number_text.h"

namespace kestrelvox::RetryPolicy {

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : std::runtime_error(localizedDescription(underlying)), underlying(std::move(underlying)), retryAfter(retryAfter) {}

bool isRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::net::NetError& failure) {
    using Code = platform::net::NetError::Code;
    switch (failure.code()) {
      case Code::timedOut:
      case Code::cannotFindHost:
      case Code::cannotConnectToHost:
      case Code::networkConnectionLost:
      case Code::dnsLookupFailed:
      case Code::resourceUnavailable:
      case Code::notConnectedToInternet:
      case Code::secureConnectionFailed: return true;
      default: return false;
    }
  } catch (const DownloadError& failure) {
    switch (failure.kind()) {
      case DownloadError::Kind::rateLimited:
      case DownloadError::Kind::stalled:
      case DownloadError::Kind::invalidArtifact: return true;
      case DownloadError::Kind::downloadFailed:
        try {
          if (failure.underlying()) std::rethrow_exception(failure.underlying());
        } catch (const HttpStatusError& status) {
          return status.code() >= 500 && status.code() <= 599;
        } catch (...) {
        }
        return false;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

double retryDelay(int attempt, double minBackoff, double hint) {
  const double backoff = std::min(minBackoff * std::pow(2.0, attempt - 1), maxBackoff);
  const double cappedHint = std::min(hint, maxServerHint);
  return backoff <= cappedHint ? cappedHint : backoff;
}

namespace detail {

void afterFailure(std::string_view label, int attempt, int maxAttempts, double minBackoff, const AppLogger& logger,
                  std::exception_ptr error, Clock& clock, std::stop_token token) {
  std::exception_ptr effective = error;
  double hint = 0;
  try {
    std::rethrow_exception(error);
  } catch (const RetryAfterHint& wrapped) {
    effective = wrapped.underlying;
    hint = wrapped.retryAfter;
  } catch (...) {
  }
  if (attempt >= maxAttempts || !isRetryable(effective)) std::rethrow_exception(effective);

  const double backoff = std::min(minBackoff * std::pow(2.0, attempt - 1), maxBackoff);
  const double cappedHint = std::min(hint, maxServerHint);
  const double delay = retryDelay(attempt, minBackoff, hint);
  logger.warning("Download attempt " + std::to_string(attempt) + " for " + std::string(label) +
                 " failed: " + localizedDescription(effective) + ". Retrying in " +
                 platform::sys::formatFixed(delay, 1) + "s" +
                 (backoff < cappedHint ? " (server Retry-After)" : "") + ".");
  clock.sleep(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(delay, 0.0))),
              token);
}

}  // namespace detail
}  // namespace kestrelvox::RetryPolicy
