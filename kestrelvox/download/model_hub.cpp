#include "kestrelvox/download/model_hub.h"

#include <algorithm>
#include <memory>
#include <set>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/progress_reporter.h"
#include "kestrelvox/download/download_logger.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "kestrelvox/shared/base/worker_pool.h"

namespace kestrelvox {
namespace fs = std::filesystem;

namespace {




bool isBundleLike(std::string_view path) {
  return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
         path.find(".mlmodelc/") != std::string_view::npos || path.find(".mlpackage/") != std::string_view::npos;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The sum of the listed sizes, a missing size counting as 0.
std::int64_t listedBytes(const std::vector<RemoteFile>& files) {
  std::int64_t total = 0;
  for (const auto& file : files) total = addBytes(total, file.size);
  return total;
}

// Progress over `files`, begun with the bytes already at their
// `destinations`; those sizes are only read when someone listens. On the
// heap, as the tracker neither copies nor moves.
std::unique_ptr<ConcurrentProgress> startProgress(const DownloadProgressHandler& progressHandler,
                                                  double downloadPhaseWeight, const std::vector<RemoteFile>& files,
                                                  const std::vector<fs::path>& destinations) {
  std::vector<std::int64_t> kept;
  kept.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    kept.push_back(progressHandler ? FileDownloader::keptBytes(files[i], destinations[i]) : 0);
  }
  auto tracker = std::make_unique<ConcurrentProgress>(ProgressReporter{progressHandler, downloadPhaseWeight},
                                                      listedBytes(files), static_cast<int>(files.size()));
  tracker->begin(kept);
  return tracker;
}

}  // namespace

fs::path defaultModelsDirectory(const std::optional<Repo>& repo) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo ? std::optional(repo->folderName()) : std::nullopt);
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool on) { HFClient::setOfflineMode(on); }
const platform::net::SessionConfiguration& ModelHub::session() { return HFClient::session(); }

HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPathGiven,
                                                const std::vector<std::string>& patterns) {
  return [subPath = nonEmpty(subPathGiven), patterns](const std::string& path, bool isDirectory) {
    const auto under = [&] {
      return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return path.starts_with(p); });
    };
    const auto toward = [&] {
      const std::string withSlash = path + "/";
      return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.starts_with(withSlash); });
    };
    const auto inSubPath = [&] { return subPath && path.starts_with(*subPath + "/"); };

    if (isDirectory) {
      if (!subPath) return patterns.empty() || under() || toward();
      if (patterns.empty()) return path == *subPath || inSubPath();
      if (isBundleLike(path)) {
        const std::string withSlash = path + "/";
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const auto& p) { return withSlash.starts_with(p); }) ||
               toward();
      }
      return path == *subPath || inSubPath() || under() || toward();
    }
    if (!subPath) return patterns.empty() || under() || path.ends_with(".json") || path.ends_with(".txt");
    if (!inSubPath()) return false;
    if (patterns.empty() || under()) return true;
    return !isBundleLike(path) && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
  };
}

void ModelHub::download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const ModelNames::NameSet& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler, const SessionOverride& configuration,
                        std::stop_token token, Clock& clock) {
  downloadRepository(std::move(repo), to, variant, additionalModelNames, config, progressHandler, configuration,
                     std::move(token), clock);
}

int ModelHub::downloadRepository(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                                 const ModelNames::NameSet& additionalModelNames, const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler, const SessionOverride& configuration,
                                 std::stop_token token, Clock& clock) {
  const std::string folderName = repo.folderName();
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
  downloadLogger().info("Downloading " + folderName + " from HuggingFace...");

  const platform::net::SessionConfiguration& listingSession = configuration ? *configuration : session();
  const fs::path repoFolder = to / folderName;
  fs::create_directories(repoFolder);

  ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  const auto subPath = nonEmpty(repo.subPath());
  std::vector<std::string> patterns;
  patterns.reserve(required.size());
  for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
  const auto fetch = HFTreeLister::fetch(listingSession, config);
  std::vector<RemoteFile> files = HFTreeLister::listTree(
      repo.remotePath(), subPath.value_or(""), repoIncludeRule(subPath, patterns), fetch, clock, token, config);

  // Companion files some repositories keep at the root rather than beside
  // the bundles in the sub-path.
  if (subPath) {
    std::set<std::string, std::less<>> found;
    for (const auto& file : files) found.emplace(lastComponent(file.path));
    std::set<std::string, std::less<>> wanted;
    for (const auto& name : required) {
      if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
      if (!found.contains(lastComponent(name))) wanted.insert(name);
    }
    if (!wanted.empty()) {
      auto atRoot = HFTreeLister::listTree(
          repo.remotePath(), "",
          [&wanted](const std::string& path, bool isDirectory) {
            return !isDirectory && wanted.contains(lastComponent(path));
          },
          fetch, clock, token, config);
      files.insert(files.end(), std::make_move_iterator(atRoot.begin()), std::make_move_iterator(atRoot.end()));
    }
  }

  const int fileCount = static_cast<int>(files.size());
  downloadLogger().info("Found " + std::to_string(fileCount) + " files to download");
  std::vector<fs::path> destinations;
  destinations.reserve(files.size());
  for (const auto& file : files) {
    std::string_view relative = file.path;
    if (subPath && relative.starts_with(*subPath + "/")) relative.remove_prefix(subPath->size() + 1);
    destinations.push_back(localPathFor(repoFolder, relative));
  }
  // Files are fetched one after another; while file i is in transfer the
  // reports name i files done.
  const auto tracker = startProgress(progressHandler, 0.5, files, destinations);
  int fetched = 0;

  for (int i = 0; i < fileCount; ++i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    ByteProgressHandler onBytes;
    if (file.size > 0) onBytes = tracker->liveBytesCallback(i);
    const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destinations[static_cast<std::size_t>(i)],
                                                true, config, configuration, onBytes, token, clock, to);
    // A file found in place, or made empty, counts without a report of its own.
    if (outcome != FileDownloader::Outcome::downloaded) {
      tracker->fileCompleted(i, file.size, false);
      continue;
    }
    ++fetched;
    if ((i + 1) % 10 == 0 || i == fileCount - 1) {
      downloadLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(fileCount) + " files");
    }
    tracker->fileCompleted(i, file.size);
  }

  const auto missing = ModelCache::missingModels(repoFolder, required);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  downloadLogger().info("Downloaded all required models for " + folderName);
  return fetched;
}

void ModelHub::download(Repo repo, const std::string& subdirectory, const fs::path& to, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler, const ShouldSkip& shouldSkip,
                        const SessionOverride& configuration, std::stop_token token, Clock& clock) {
  const std::string folderName = repo.folderName();
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
  const platform::net::SessionConfiguration& listingSession = configuration ? *configuration : session();

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
  const auto files = HFTreeLister::listTree(
      repo.remotePath(), subdirectory,
      [&shouldSkip](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); },
      HFTreeLister::fetch(listingSession, config), clock, token, config);
  const int fileCount = static_cast<int>(files.size());
  downloadLogger().info("Found " + std::to_string(fileCount) + " files in " + subdirectory);

  std::vector<fs::path> destinations;
  destinations.reserve(files.size());
  for (const auto& file : files) destinations.push_back(localPathFor(to, file.path));
  const auto tracker = startProgress(progressHandler, 1.0, files, destinations);

  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, config.maxConcurrentFiles)), files.size());
  runConcurrently(
      files.size(), workers,
      [&](std::size_t index, std::stop_token stop) {
        const RemoteFile& file = files[index];
        const int i = static_cast<int>(index);
        ByteProgressHandler onBytes;
        if (file.size > 0 && progressHandler) onBytes = tracker->liveBytesCallback(i);
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destinations[index], false,
                                                    config, configuration, onBytes, stop, clock);
        const int done = tracker->fileCompleted(i, file.size);
        if (outcome != FileDownloader::Outcome::alreadyPresent && (done % 5 == 0 || done == fileCount)) {
          downloadLogger().info("Downloaded " + std::to_string(done) + "/" + std::to_string(fileCount) + " " + subdirectory +
                        " files");
        }
      },
      token);
  downloadLogger().info("Downloaded " + subdirectory + " from " + folderName);
}

std::string ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                double minBackoff, std::stop_token token, Clock& clock, const DownloadConfig& config) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, std::move(token), clock,
                                   config);
}

platform::net::DataResponse ModelHub::fetchWithAuth(const std::string& url, std::stop_token token,
                                                    const DownloadConfig& config) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
  platform::net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::duration<double>(config.timeout);
  HFClient::authorize(request);
  return FileDownloader::fetchWatched(request, url, config, session(), std::move(token));
}

}  // namespace kestrelvox
