#include "kestrelvox/download/hf_tree_lister.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/file_downloader.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/net/repeating_timer.h"
#include "platform/net/url.h"
#include "platform/sys/durations.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace {

const AppLogger& listerLogger() {
  static const AppLogger instance("HFTreeLister");
  return instance;
}

std::optional<std::int64_t> integerField(const nlohmann::json& object, const char* name) {
  const auto field = object.find(name);
  if (field == object.end() || !field->is_number_integer()) return std::nullopt;
  return field->get<std::int64_t>();
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A file entry. Large files carry an "lfs" object whose "oid" is the SHA-256
// of the content and whose "size" is the size that hash covers, so that size
// is the one kept beside the hash.
RemoteFile remoteFile(const std::string& path, const nlohmann::json& entry) {
  RemoteFile file{path, integerField(entry, "size").value_or(-1), std::nullopt};
  const auto lfs = entry.find("lfs");
  if (lfs == entry.end() || !lfs->is_object()) return file;
  const auto oid = lfs->find("oid");
  const auto size = integerField(*lfs, "size");
  if (oid == lfs->end() || !oid->is_string() || !isSha256Hex(oid->get_ref<const std::string&>()) || !size ||
      *size < 0) {
    listerLogger().warning("Ignoring an unreadable content hash listed for " + path);
    return file;
  }
  file.size = *size;
  file.sha256 = lowercasedAscii(oid->get_ref<const std::string&>());
  return file;
}

// One fetched page: its entries and the address of the next page, if any.
struct Page {
  nlohmann::json entries;
  std::optional<std::string> next;
};

struct Listing {
  const std::string& repo;
  const HFTreeLister::Include& include;
  const HFTreeLister::Fetch& fetch;
  Clock& clock;
  std::stop_token token;
  // Page addresses requested anywhere in this listing, sub-directories
  // included, so a directory that lists itself cannot recurse for ever.
  std::set<std::string> requested;
  std::int64_t entriesRead = 0;
  std::vector<RemoteFile> files;

  Page fetchPage(const std::string& address, const std::string& startingAt) {
    const auto attempt = [&](int) {
      const platform::net::DataResponse page = fetch(address, token);
      const int status = page.response.statusCode;
      if (status == 429 || status == 503) {
        HFClient::throwRateLimited(startingAt.empty() ? "listing files" : "listing files in " + startingAt,
                                   page.response);
      }
      HFClient::validateJSONResponse(page.body, startingAt);
      Page parsed;
      try {
        parsed.entries = platform::sys::parseJson(page.body);
      } catch (const nlohmann::json::parse_error& error) {
        throw DownloadError::downloadFailed(
            address, std::make_exception_ptr(std::runtime_error(
                         "the listing is not valid JSON (byte " + std::to_string(error.byte) + ")")));
      }
      if (!parsed.entries.is_array()) throw DownloadError::invalidResponse();
      for (const auto& entry : parsed.entries) {
        if (!entry.is_object()) throw DownloadError::invalidResponse();
      }
      parsed.next = HFClient::nextPageURL(page.response);
      return parsed;
    };
    return RetryPolicy::withRetry(address, RetryPolicy::hubAttempts, RetryPolicy::hubMinBackoff, listerLogger(),
                                  attempt, clock, token);
  }

  void list(const std::string& startingAt) {
    const std::string treePath =
        startingAt.empty() ? "tree/main" : "tree/main/" + platform::net::percentEncodePath(startingAt);
    std::optional<std::string> address = ModelRegistry::apiModels(repo, treePath);
    while (address) {
      if (!requested.insert(*address).second) {
        listerLogger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                         " repeats " + *address + "; stopping after " + std::to_string(requested.size()) +
                         " page(s).");
        return;
      }
      if (requested.size() > static_cast<std::size_t>(HFTreeLister::kMostPages)) {
        throw DownloadError::listingTooLarge(repo, "more than " + std::to_string(HFTreeLister::kMostPages) + " pages");
      }
      const Page page = fetchPage(*address, startingAt);
      entriesRead += static_cast<std::int64_t>(page.entries.size());
      if (entriesRead > HFTreeLister::kMostEntries) {
        throw DownloadError::listingTooLarge(repo,
                                             "more than " + std::to_string(HFTreeLister::kMostEntries) + " entries");
      }
      for (const auto& entry : page.entries) {
        const auto pathField = entry.find("path");
        const auto typeField = entry.find("type");
        if (pathField == entry.end() || !pathField->is_string() || typeField == entry.end() ||
            !typeField->is_string()) {
          continue;
        }
        const std::string path = pathField->get<std::string>();
        const std::string type = typeField->get<std::string>();
        if (type != "directory" && type != "file") continue;
        if (!isSafeRelativePath(path)) {
          listerLogger().warning("Ignoring listed path that is not a plain relative path: " + path);
          continue;
        }
        if (type == "directory") {
          if (include(path, true)) list(path);
        } else if (include(path, false)) {
          files.push_back(remoteFile(path, entry));
        }
      }
      address = page.next;
    }
  }
};
}  // namespace

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::filesystem::path localPathFor(const std::filesystem::path& folder, std::string_view path) {
  if (!isSafeRelativePath(path)) {
    throw DownloadError::invalidArtifact(std::string(path), "path is not a plain relative path");
  }
  return folder / std::filesystem::path(std::string(path));
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                               const Include& include, const Fetch& fetch, Clock& clock,
                                               std::stop_token token, const DownloadConfig& config) {
  platform::sys::requireSeconds(config.listingTimeout, "DownloadConfig.listingTimeout");
  const auto limit = platform::sys::durationFromSeconds(config.listingTimeout);
  // One deadline over the pages, their retries and the waits between them:
  // the retries of a hub that stalls every attempt would otherwise hold the
  // listing for the sum of all the attempts.
  std::stop_source stopListing;
  const std::stop_callback forwardStop(token, [&stopListing] { stopListing.request_stop(); });
  std::atomic<bool> expired{false};
  std::optional<platform::net::RepeatingTimer> deadline;
  if (limit && *limit > Clock::Duration::zero()) {
    deadline.emplace(*limit, [&expired, &stopListing] {
      expired = true;
      stopListing.request_stop();
    });
    deadline->start();
  }
  Listing listing{repoRemotePath, include, fetch, clock, stopListing.get_token(), {}, 0, {}};
  try {
    listing.list(startingAt);
  } catch (...) {
    if (expired && !token.stop_requested()) throw DownloadError::listingTimedOut(repoRemotePath, config.listingTimeout);
    throw;
  }
  return std::move(listing.files);
}

HFTreeLister::Fetch HFTreeLister::fetch(const platform::net::SessionConfiguration& session,
                                        const DownloadConfig& config) {
  return [session, config](const std::string& url, std::stop_token token) {
    if (HFClient::offlineMode()) {
      const auto parsed = platform::net::Url::parse(url);
      throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
    }
    platform::net::HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::duration<double>(config.timeout);
    HFClient::authorize(request);
    return FileDownloader::fetchWatched(request, url, config, session, token);
  };
}

}  // namespace kestrelvox
