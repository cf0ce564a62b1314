#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrelvox {

// Failures of the model hub's downloads; what() is the user-readable text.
class DownloadError : public std::runtime_error {
 public:
  enum class Kind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
    damagedFile,
    listingTooLarge,
    notEnoughSpace,
    lockUnavailable,
    listingTimedOut,
  };

  static DownloadError rateLimited(int statusCode, std::string message);
  static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  static DownloadError stalled(std::string path, double window);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();
  // A downloaded file whose content is not the one the listing's SHA-256
  // names, even after it was downloaded again.
  static DownloadError damagedFile(std::string path, std::string expectedSha256, std::string actualSha256);
  // A listing that went on past a bound (`reason` names it): a hub that
  // answers with pages for ever must not keep the download busy for ever.
  static DownloadError listingTooLarge(std::string path, std::string reason);
  // The disk holding `folder` filled up while `path` was written there;
  // `missingBytes` more are needed for it (-1: unknown, the size was not
  // given). What was written stays for a resume once there is room.
  static DownloadError notEnoughSpace(std::string path, std::string folder, std::int64_t missingBytes);
  // The lock file that keeps other writers off the download of `path` could
  // not be opened or locked; `reason` says why, `underlying` is the
  // std::system_error with the errno.
  static DownloadError lockUnavailable(std::string path, std::string lockFile, std::string reason,
                                       std::exception_ptr underlying);
  // The listing of repository `repo` did not end within `seconds`, its pages,
  // retries and waits together.
  static DownloadError listingTimedOut(std::string repo, double seconds);

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  const std::string& snippet() const { return snippet_; }
  const std::string& reason() const { return reason_; }
  const std::string& operation() const { return operation_; }
  const std::string& repo() const { return repo_; }
  const std::vector<std::string>& missing() const { return missing_; }
  const std::string& folder() const { return folder_; }
  const std::string& lockFile() const { return lockFile_; }
  std::int64_t missingBytes() const { return missingBytes_; }
  double window() const { return window_; }
  std::exception_ptr underlying() const { return underlying_; }

 private:
  DownloadError(Kind kind, const std::string& description);

  Kind kind_;
  int statusCode_ = 0;
  std::string message_, path_, snippet_, reason_, operation_, repo_, folder_, lockFile_;
  std::vector<std::string> missing_;
  std::int64_t missingBytes_ = -1;
  double window_ = 0;
  std::exception_ptr underlying_;
};

// An HTTP answer outside 200...299 seen as an error object of the domain
// "HTTP" whose code is the status.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(int statusCode);
  static constexpr const char* domain = "HTTP";
  int code() const { return code_; }

 private:
  int code_;
};

// The text an error shows to a user: what() of a standard exception, a fixed
// text for anything else.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace kestrelvox
