#include "kestrelvox/download/download_error.h"

#include <cmath>
#include <cstdint>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/durations.h"

namespace kestrelvox {

DownloadConfig::DownloadConfig(double timeout, std::int64_t minStallBytes, double stallWindow, int maxConcurrentFiles)
    : timeout(timeout), minStallBytes(minStallBytes), stallWindow(stallWindow), maxConcurrentFiles(maxConcurrentFiles) {
  platform::sys::requireSeconds(timeout, "DownloadConfig.timeout");
  platform::sys::requireSeconds(stallWindow, "DownloadConfig.stallWindow");
}

const DownloadConfig& DownloadConfig::defaults() {
  static const DownloadConfig config{1800.0, 1'048'576, 120.0, 4};
  return config;
}

DownloadError::DownloadError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  DownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
  DownloadError error(Kind::downloadFailed, "Failed to download " + path + ": " + localizedDescription(underlying));
  error.path_ = std::move(path);
  error.underlying_ = std::move(underlying);
  return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError error(Kind::modelNotFound, "Model file not found: " + path);
  error.path_ = std::move(path);
  return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError error(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                   " (rate limit or server issue): " + snippet);
  error.path_ = std::move(path);
  error.snippet_ = std::move(snippet);
  return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError error(Kind::invalidArtifact,
                      "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

DownloadError DownloadError::stalled(std::string path, double window) {
  // Whole seconds, truncated toward zero; absurd windows print as their limit.
  const double truncated = std::trunc(window);
  long long seconds = 0;
  if (std::isnan(truncated)) {
    seconds = 0;
  } else if (truncated >= 9.2e18) {
    seconds = INT64_MAX;
  } else if (truncated <= -9.2e18) {
    seconds = INT64_MIN;
  } else {
    seconds = static_cast<long long>(truncated);
  }
  DownloadError error(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                         std::to_string(seconds) + "s); cancelled for retry.");
  error.path_ = std::move(path);
  error.window_ = window;
  return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError error(Kind::networkDisabled, "Kestrelvox offline mode: " + operation + " blocked");
  error.operation_ = std::move(operation);
  return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
  DownloadError error(Kind::modelMissing,
                      "Kestrelvox offline mode: required models missing for " + repo + ": " + names);
  error.repo_ = std::move(repo);
  error.missing_ = std::move(missing);
  return error;
}

DownloadError DownloadError::invalidResponse() {
  return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::damagedFile(std::string path, std::string expectedSha256, std::string actualSha256) {
  std::string reason = "SHA-256 " + actualSha256 + ", listed " + expectedSha256;
  DownloadError error(Kind::damagedFile,
                      "Downloaded file " + path + " is damaged (" + reason + "); it was deleted.");
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

DownloadError DownloadError::listingTooLarge(std::string path, std::string reason) {
  DownloadError error(Kind::listingTooLarge,
                      "The file listing of " + path + " was given up: " + reason + ".");
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

DownloadError DownloadError::notEnoughSpace(std::string path, std::string folder, std::int64_t missingBytes) {
  const std::string needed = missingBytes >= 0 ? ": " + std::to_string(missingBytes) + " more bytes are needed" : "";
  DownloadError error(Kind::notEnoughSpace,
                      "Not enough disk space in " + folder + " to download " + path + needed + ".");
  error.path_ = std::move(path);
  error.folder_ = std::move(folder);
  error.missingBytes_ = missingBytes;
  return error;
}

DownloadError DownloadError::lockUnavailable(std::string path, std::string lockFile, std::string reason,
                                             std::exception_ptr underlying) {
  DownloadError error(Kind::lockUnavailable,
                      "Cannot download " + path + ": its lock file " + lockFile + " cannot be used: " + reason + ".");
  error.path_ = std::move(path);
  error.lockFile_ = std::move(lockFile);
  error.reason_ = std::move(reason);
  error.underlying_ = std::move(underlying);
  return error;
}

DownloadError DownloadError::listingTimedOut(std::string repo, double seconds) {
  DownloadError error(Kind::listingTimedOut,
                      "The file listing of " + repo + " timed out after " + formatDouble(seconds) + " s.");
  error.repo_ = std::move(repo);
  error.window_ = seconds;
  return error;
}

HttpStatusError::HttpStatusError(int statusCode)
    : std::runtime_error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)"),
      code_(statusCode) {}

std::string localizedDescription(const std::exception_ptr& error) {
  if (!error) return "The operation couldn\u2019t be completed.";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "The operation couldn\u2019t be completed.";
  }
}

}  // namespace kestrelvox
