// ModelHub: loading with recovery, the load-failure diagnosis and cache
// clearing.
#include <chrono>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/download/download_logger.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "kestrelvox/shared/base/system_info.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/directories.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {
namespace fs = std::filesystem;

namespace {

// ["a", "b"]
std::string nameList(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}

// The first error of the chain (an error and the causes nested in it) that
// satisfies `test`.
template <typename Test>
bool anyInChain(const std::exception_ptr& error, Test&& test) {
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 64; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& failure) {
      if (test(failure)) return true;
      const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
      current = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::optional<platform::ml::ModelLoadError::Kind> loadFailureKind(const std::exception_ptr& error) {
  std::optional<platform::ml::ModelLoadError::Kind> kind;
  anyInChain(error, [&](const std::exception& failure) {
    kind = platform::ml::loadErrorKind(failure);
    return kind.has_value();
  });
  return kind;
}

// An error raised because the offline switch was on when it was raised.
bool isOfflineRefusal(const std::exception_ptr& error) {
  return anyInChain(error, [](const std::exception& failure) {
    const auto* download = dynamic_cast<const DownloadError*>(&failure);
    return download && (download->kind() == DownloadError::Kind::networkDisabled ||
                        download->kind() == DownloadError::Kind::modelMissing);
  });
}

bool isDownloadFailure(const std::exception_ptr& error) {
  return anyInChain(error, [](const std::exception& failure) { return dynamic_cast<const DownloadError*>(&failure); });
}

// Whether a first failed load may mend the cache with a new download. Only
// a damaged or unreadable cache is cured that way; every other failure
// is rethrown with the cache kept, so a passing problem never costs a good
// (or resumable) cache.
bool mayRecover(const std::exception_ptr& error) {
  const std::string description = localizedDescription(error);
  if (ModelHub::offlineMode() || isOfflineRefusal(error)) {
    downloadLogger().warning("Offline mode: load failed and re-download blocked. " + description);
    return false;
  }
  if (isCancellation(error)) {
    downloadLogger().info("Load cancelled; preserving model cache. " + description);
    return false;
  }
  if (RetryPolicy::isRetryable(error)) {
    downloadLogger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
    return false;
  }
  if (loadFailureKind(error) == platform::ml::ModelLoadError::Kind::unsupported) {
    downloadLogger().warning("Load failed: model not supported on this platform; preserving model cache. " + description);
    return false;
  }
  if (isDownloadFailure(error)) {
    // Deleting the cache cannot mend the hub's answer; it would only throw
    // away the files (and partial files) already fetched.
    downloadLogger().warning("Load failed while downloading; preserving model cache for resume. " + description);
    return false;
  }
  downloadLogger().warning("First load failed: " + description);
  return true;
}

// The additional names of a load: those the family's required set lacks.
ModelNames::NameSet additionalNames(Repo repo, const std::optional<std::string>& variant,
                                    const std::vector<std::string>& names) {
  const ModelNames::NameSet family = ModelNames::getRequiredModelNames(repo, variant);
  ModelNames::NameSet additional;
  for (const auto& name : names) {
    if (!family.contains(name)) additional.insert(name);
  }
  return additional;
}

ModelHub::LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                      const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                      const std::optional<std::string>& variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler, std::stop_token token) {
  SystemInfo::logOnce(downloadLogger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  const ModelNames::NameSet additional = additionalNames(repo, variant, modelNames);
  ModelNames::NameSet all = ModelNames::getRequiredModelNames(repo, variant);
  all.insert(additional.begin(), additional.end());

  const auto missing = ModelCache::missingModels(repoFolder, all);
  if (!missing.empty()) {
    if (ModelHub::offlineMode()) {
      downloadLogger().error("Offline mode: required models missing at " + repoFolder.string() + ": " + nameList(missing));
      throw DownloadError::modelMissing(repo.folderName(), missing);
    }
    downloadLogger().info("Models not found in cache at " + repoFolder.string());
    ModelHub::download(repo, directory, variant, additional, config, progressHandler, std::nullopt, token);
  } else if (!ModelHub::offlineMode() && ModelCache::holdsPartialFiles(repoFolder)) {
    // An interrupted or cancelled download: its bundles exist without being
    // complete, and the download finishes them from what it left.
    downloadLogger().info("Resuming the unfinished download into " + repoFolder.string());
    ModelHub::download(repo, directory, variant, additional, config, progressHandler, std::nullopt, token);
  } else {
    downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
    if (progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});
  }

  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  ModelHub::LoadedModels models;
  const double count = static_cast<double>(modelNames.size());
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path bundle = repoFolder / name;
    ModelCache::validateCompiledModelLayout(bundle, name);
    if (progressHandler) progressHandler({0.5 + 0.5 * static_cast<double>(i) / count, DownloadPhase::compiling(name)});
    const auto start = std::chrono::steady_clock::now();
    auto model = platform::ml::Model::load(bundle, configuration, token);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    models.insert_or_assign(name, std::move(model));
    downloadLogger().info("Compiled model " + name + " in " + platform::sys::formatFixed(elapsed.count(), 2) +
                          " ms :: " + SystemInfo::summary());
  }
  if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
  return models;
}

}  // namespace

void ModelHub::runWithRecovery(Repo repo, const fs::path& directory, const ModelNames::NameSet& requiredFiles,
                               const std::optional<std::string>& variant, const DownloadConfig& config,
                               const DownloadProgressHandler& progressHandler, const std::function<void()>& attempt,
                               std::stop_token token) {
  SystemInfo::logOnce(downloadLogger());
  const fs::path repoFolder = directory / repo.folderName();
  const ModelNames::NameSet additional =
      additionalNames(repo, variant, std::vector<std::string>(requiredFiles.begin(), requiredFiles.end()));

  const auto ensurePresent = [&] {
    const auto incomplete = ModelCache::incompleteFiles(repoFolder, requiredFiles);
    if (incomplete.empty()) {
      downloadLogger().info("Found " + repo.folderName() + " locally, no download needed");
      return;
    }
    if (offlineMode()) {
      downloadLogger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " +
                     nameList(incomplete));
      throw DownloadError::modelMissing(repo.folderName(), incomplete);
    }
    downloadLogger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + nameList(incomplete));
    download(repo, directory, variant, additional, config, progressHandler, std::nullopt, token);
  };

  ensurePresent();
  std::exception_ptr first;
  try {
    attempt();
    return;
  } catch (...) {
    first = std::current_exception();
  }
  if (!mayRecover(first)) std::rethrow_exception(first);

  repairCache(repo, directory, variant, additional, config, progressHandler, token);
  ensurePresent();
  std::exception_ptr second;
  try {
    attempt();
    return;
  } catch (...) {
    second = std::current_exception();
  }
  if (!isCancellation(second)) logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
  std::rethrow_exception(second);
}

void ModelHub::repairCache(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                           const ModelNames::NameSet& additionalModelNames, const DownloadConfig& config,
                           const DownloadProgressHandler& progressHandler, std::stop_token token) {
  downloadLogger().info("Downloading again the files of " + repo.folderName() + " that do not match the listing\u2026");
  if (downloadRepository(repo, directory, variant, additionalModelNames, config, progressHandler, std::nullopt, token,
                         Clock::system()) > 0) {
    return;
  }
  downloadLogger().info("Every file matches the listing; deleting cache and re-downloading\u2026");
  ModelCache::purgeCorruptedCache(directory / repo.folderName());
}

bool ModelHub::mayRecoverFromLoadFailure(const std::exception_ptr& error) {
  if (!mayRecover(error)) return false;
  downloadLogger().info("Deleting cache and re-downloading\u2026");
  return true;
}

ModelHub::LoadedModels ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                            const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                            const std::optional<std::string>& variant, const DownloadConfig& config,
                                            const DownloadProgressHandler& progressHandler, std::stop_token token) {
  SystemInfo::logOnce(downloadLogger());
  std::exception_ptr first;
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, token);
  } catch (...) {
    first = std::current_exception();
  }
  if (!mayRecover(first)) std::rethrow_exception(first);

  repairCache(repo, directory, variant, additionalNames(repo, variant, modelNames), config, progressHandler, token);
  std::exception_ptr second;
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, token);
  } catch (...) {
    second = std::current_exception();
  }
  if (!isCancellation(second)) {
    ModelNames::NameSet required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(modelNames.begin(), modelNames.end());
    logLoadFailureSizeDiagnosis(repo, directory, required);
  }
  std::rethrow_exception(second);
}

void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                           const ModelNames::NameSet& requiredFiles) {
  if (offlineMode()) return;
  try {
    const fs::path repoFolder = directory / repo.folderName();
    auto subPath = repo.subPath();
    if (subPath && subPath->empty()) subPath.reset();
    std::vector<std::string> wanted;
    for (const auto& name : requiredFiles) wanted.push_back(subPath ? *subPath + "/" + name : name);
    const auto startsWith = [](const std::string& text, const std::string& prefix) {
      return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    };
    const auto accept = [&](const std::string& path, bool isDirectory) {
      for (const auto& w : wanted) {
        if (path == w || startsWith(path, w + "/") || (isDirectory && startsWith(w, path + "/"))) return true;
      }
      return false;
    };

    std::vector<RemoteFile> listed;
    try {
      listed = HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""), accept,
                                      HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
      downloadLogger().warning("Load-failure size diagnosis unavailable: " + localizedDescription(std::current_exception()));
      return;
    }

    const auto undersized = ModelCache::undersizedFiles(listed, repoFolder, subPath);
    if (!undersized.empty()) {
      std::string entries;
      for (std::size_t i = 0; i < undersized.size(); ++i) entries += (i ? ", " : "") + undersized[i];
      downloadLogger().error("Load still failing and " + std::to_string(undersized.size()) + " " + repo.folderName() +
                     " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                     "clear it (ModelHub.clearCache) and re-download: " +
                     entries);
    } else {
      downloadLogger().error("Load still failing but all " + std::to_string(listed.size()) + " required " +
                     repo.folderName() +
                     " files match their published HuggingFace sizes \u2014 the download is intact and "
                     "re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try a "
                     "different precision or variant.");
    }
  } catch (...) {
    // A diagnosis must never turn into a new failure of the load.
  }
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
  std::error_code ignored;
  ModelCache::removeSparingDownloads(directory / repo.folderName(), ignored);
}

void ModelHub::clearAllCaches() {
  std::error_code ignored;
  // Downloads and installations in progress keep their locks and files.
  ModelCache::removeSparingDownloads(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
  ModelCache::removeSparingDownloads(platform::sys::cacheHome() / "kestrelvox", ignored);
  downloadLogger().info("All model caches cleared");
}

}  // namespace kestrelvox
