#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/clock.h"
#include "platform/net/http_transfer.h"

namespace kestrelvox {

// One listed hub file.
struct RemoteFile {
  // Relative to the repository root, "/"-separated, as the hub gives it.
  std::string path;
  // Bytes; -1 when the hub gave no integer size.
  std::int64_t size = -1;
  // The SHA-256 of the content, 64 lower-case hexadecimal digits, where the
  // hub lists one (its large files); the download is checked against it.
  std::optional<std::string> sha256 = std::nullopt;
  bool operator==(const RemoteFile&) const = default;
};

// Whether a listed path may be joined to a local folder: relative, without
// empty, "." or ".." segments.
bool isSafeRelativePath(std::string_view path);
// `folder` / `path`, after checking the path with isSafeRelativePath; throws
// DownloadError::invalidArtifact for a path that could leave the folder.
std::filesystem::path localPathFor(const std::filesystem::path& folder, std::string_view path);

struct HFTreeLister {
  // One GET: the body and the response head; `stop` ends it early.
  using Fetch = std::function<platform::net::DataResponse(const std::string& url, std::stop_token stop)>;
  // Decides for each entry whether a file is returned (false) or a directory
  // descended into (true).
  using Include = std::function<bool(const std::string& path, bool isDirectory)>;

  // A listing stops with DownloadError::listingTooLarge past either bound,
  // counted over the whole listing (sub-directories included). Both lie far
  // beyond any model repository; they end a hub that pages for ever.
  static constexpr int kMostPages = 1000;
  static constexpr std::int64_t kMostEntries = 100'000;

  // Every accepted file below `startingAt` ("" for the root), depth first.
  // Entries whose paths are not safe relative paths are left out with a
  // warning. Each page is fetched under the file downloads' retry rule
  // (RetryPolicy: rate limiting with its Retry-After, stalls and transport
  // failures are retried), waiting on `clock`; `token` ends a wait or a
  // fetch as a cancellation. The whole listing ends with
  // DownloadError::listingTimedOut once `config.listingTimeout` has passed
  // in real time, in a fetch or a wait.
  static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                          const Include& include, const Fetch& fetch, Clock& clock = Clock::system(),
                                          std::stop_token token = {},
                                          const DownloadConfig& config = DownloadConfig::defaults());

  // The standard fetch over `session`: offline check, the idle time-out and
  // stall rule of `config` (the file downloads' own), the access token for
  // the hub's own origin.
  static Fetch fetch(const platform::net::SessionConfiguration& session,
                     const DownloadConfig& config = DownloadConfig::defaults());
};

}  // namespace kestrelvox
