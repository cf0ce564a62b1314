#include "kestrelvox/download/hf_tree_lister.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/file_downloader.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/net/url.h"

namespace kestrelvox {
namespace {

const AppLogger& listerLogger() {
  static const AppLogger instance("HFTreeLister");
  return instance;
}

struct Listing {
  const std::string& repo;
  const HFTreeLister::Include& include;
  const HFTreeLister::Fetch& fetch;
  // Page addresses requested anywhere in this listing, sub-directories
  // included, so a directory that lists itself cannot recurse for ever.
  std::set<std::string> requested;
  std::vector<RemoteFile> files;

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
      const platform::net::DataResponse page = fetch(*address);
      const int status = page.response.statusCode;
      if (status == 429 || status == 503) {
        const std::string phrase = startingAt.empty() ? "listing files" : "listing files in " + startingAt;
        throw DownloadError::rateLimited(status,
                                         "Rate limited while " + phrase + " (HTTP " + std::to_string(status) + ")");
      }
      HFClient::validateJSONResponse(page.body, startingAt);
      nlohmann::json entries;
      try {
        entries = nlohmann::json::parse(page.body);
      } catch (const nlohmann::json::parse_error& error) {
        throw DownloadError::downloadFailed(
            *address, std::make_exception_ptr(std::runtime_error(
                          "the listing is not valid JSON (byte " + std::to_string(error.byte) + ")")));
      }
      if (!entries.is_array()) throw DownloadError::invalidResponse();
      for (const auto& entry : entries) {
        if (!entry.is_object()) throw DownloadError::invalidResponse();
      }
      for (const auto& entry : entries) {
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
          std::int64_t size = -1;
          if (const auto sizeField = entry.find("size"); sizeField != entry.end() && sizeField->is_number_integer()) {
            size = sizeField->get<std::int64_t>();
          }
          files.push_back(RemoteFile{path, size});
        }
      }
      address = HFClient::nextPageURL(page.response);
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
                                               const Include& include, const Fetch& fetch) {
  Listing listing{repoRemotePath, include, fetch, {}, {}};
  listing.list(startingAt);
  return std::move(listing.files);
}

HFTreeLister::Fetch HFTreeLister::fetch(const platform::net::SessionConfiguration& session, std::stop_token token,
                                        const DownloadConfig& config) {
  return [session, token, config](const std::string& url) {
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
