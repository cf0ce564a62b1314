#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace talvex {

// The domain of every error the updater reports.
inline constexpr std::string_view kUpdaterErrorDomain = "org.talvex.updater";

// Why an update cycle or the updater's start failed; `what()` is the
// description shown to the user. Codes 1001 (no update), 4007 (installation
// cancelled by the user) and 4008 (installation deferred) are the quiet
// ones: they end a cycle without anything having gone wrong.
class UpdaterError : public std::runtime_error {
 public:
  enum class Code : int {
    noUpdateFound = 1001,
    invalidConfiguration = 1101,
    cacheFolderUnavailable = 1102,
    insecureAddress = 2001,
    feedUnavailable = 2002,
    invalidFeed = 2003,
    downloadFailed = 3001,
    wrongLength = 3002,
    unsignedUpdate = 3003,
    badSignature = 3004,
    installationCancelled = 4007,
    installationDeferred = 4008,
    installationFailed = 4101,
    relaunchFailed = 4102,
  };

  UpdaterError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

  Code code() const { return code_; }
  int rawCode() const { return static_cast<int>(code_); }
  std::string_view domain() const { return kUpdaterErrorDomain; }
  // One of the codes that mean "nothing went wrong": 1001, 4007, 4008.
  bool isQuiet() const {
    return code_ == Code::noUpdateFound || code_ == Code::installationCancelled || code_ == Code::installationDeferred;
  }

 private:
  Code code_;
};

}  // namespace talvex
