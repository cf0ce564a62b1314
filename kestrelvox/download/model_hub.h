#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/file_downloader.h"
#include "kestrelvox/download/hf_tree_lister.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/clock.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/net/http_transfer.h"

// The model hub and the local model cache: installing a family's files from
// its repository, fetching single files, copying whole folders, loading model
// sets with recovery from a damaged cache, and explaining loads that keep
// failing.
//
// The models directory holds one folder per repository (`Repo::folderName`);
// operations that take `directory` mean that models directory, not the
// repository folder. Every operation blocks the calling thread; progress
// handlers may be called from any thread.
namespace kestrelvox {

struct ModelHub {
  ModelHub() = delete;

  using SessionOverride = FileDownloader::SessionOverride;
  // Returns true to leave a repository path (file or folder) out.
  using ShouldSkip = std::function<bool(const std::string& path)>;
  using LoadedModels = std::map<std::string, platform::ml::Model>;

  // The engine-wide offline switch (HFClient's): while on, nothing is
  // downloaded and no cache is deleted.
  static bool offlineMode();
  static void setOfflineMode(bool on);
  // The shared hub session.
  static const platform::net::SessionConfiguration& session();

  // Installs what `repo`'s family needs (its required names for `variant`,
  // plus `additionalModelNames`) into directory/folderName, one file after
  // another and resumably, reporting fractions from 0 to 0.5. Throws
  // DownloadError::networkDisabled while offline (before anything else),
  // the listing's or the file downloader's errors, and
  // DownloadError::modelNotFound when a required name is still absent.
  static void download(Repo repo, const std::filesystem::path& to,
                       const std::optional<std::string>& variant = std::nullopt,
                       const ModelNames::NameSet& additionalModelNames = {},
                       const DownloadConfig& config = DownloadConfig::defaults(),
                       const DownloadProgressHandler& progressHandler = {},
                       const SessionOverride& configuration = std::nullopt, std::stop_token token = {},
                       Clock& clock = Clock::system());

  // The listing predicate of the repository download: required bundles (and
  // the folders leading to them) and loose companion files by extension.
  static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                               const std::vector<std::string>& patterns);

  // Copies the folder `subdirectory` of the repository, with everything below
  // it that `shouldSkip` does not refuse, to `to`/<repository path>, with up
  // to config.maxConcurrentFiles transfers at once (at least one). Reports
  // fractions from 0 to 1. The first failing file cancels the others; its
  // error is thrown once they have ended.
  static void download(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                       const DownloadConfig& config, const DownloadProgressHandler& progressHandler = {},
                       const ShouldSkip& shouldSkip = {}, const SessionOverride& configuration = std::nullopt,
                       std::stop_token token = {}, Clock& clock = Clock::system());

  // One small hub file in memory, with the access token, retries, checks
  // that the answer is content and not an error page, and the idle time-out
  // and stall rule of `config`.
  static std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                               double minBackoff, std::stop_token token = {}, Clock& clock = Clock::system(),
                               const DownloadConfig& config = DownloadConfig::defaults());
  // One authenticated GET under the idle time-out and stall rule of
  // `config`; the answer is returned unexamined.
  static platform::net::DataResponse fetchWithAuth(const std::string& url, std::stop_token token = {},
                                                   const DownloadConfig& config = DownloadConfig::defaults());

  // Makes sure `requiredFiles` are present and complete in the repository
  // folder (downloading them when they are not), runs `load`, and when it
  // fails for a reason a fresh download can cure, downloads again the files
  // that do not match the listing (or, when all do, deletes the folder and
  // downloads it whole) and runs `load` once more. Returns what `load`
  // returned. The cache is kept when offline, for cancellations, transient
  // network errors, download failures and bundles this platform cannot run.
  // `token` stops the downloads (their partial files stay for resumption).
  template <typename Load>
  static auto loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                               const ModelNames::NameSet& requiredFiles, const std::optional<std::string>& variant,
                               const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                               Load&& load, std::stop_token token = {}) -> std::invoke_result_t<Load&>;

  // Loads the compiled bundles `modelNames` (in that order) of the repository
  // with `computeUnits`, downloading the family's files first when any is
  // missing or an earlier download left partial files in the repository
  // folder, with the same recovery policy as loadWithRecovery. Progress
  // runs from 0 to 0.5 while downloading and from 0.5 to 1 while loading.
  static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                 const std::optional<std::string>& variant = std::nullopt,
                                 const DownloadConfig& config = DownloadConfig::defaults(),
                                 const DownloadProgressHandler& progressHandler = {}, std::stop_token token = {});

  // Compares the local sizes of `requiredFiles` (bundles with everything in
  // them) with the sizes the hub publishes and logs one error line saying
  // whether the cache is truncated or intact. Does nothing while offline;
  // never throws.
  static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                          const ModelNames::NameSet& requiredFiles);

  // Whether a failed load may be cured by deleting the repository folder and
  // downloading it again: not offline, not for cancellations, transient
  // network errors, download failures or bundles this platform cannot run.
  // Logs the reason the cache is kept, as the hub's own recovery does, or
  // that it is deleted and downloaded again.
  static bool mayRecoverFromLoadFailure(const std::exception_ptr& error);

  // Deletes the repository folder; failures are ignored.
  static void clearCache(Repo repo, const std::filesystem::path& directory);
  // Deletes the engine's models directory and its per-user cache folder;
  // failures are ignored.
  static void clearAllCaches();

 private:
  // The repository download; returns how many files it fetched, those found
  // in place or made empty not counted.
  static int downloadRepository(Repo repo, const std::filesystem::path& to, const std::optional<std::string>& variant,
                                const ModelNames::NameSet& additionalModelNames, const DownloadConfig& config,
                                const DownloadProgressHandler& progressHandler, const SessionOverride& configuration,
                                std::stop_token token, Clock& clock);
  // Mends the repository folder after a load that a fresh download may
  // cure: the files that do not hold their listed content (size, and
  // SHA-256 where the listing gives one) are fetched again and the others
  // kept. When every file matches, the listing cannot tell what is damaged:
  // the folder is deleted, for the caller to download whole.
  static void repairCache(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                          const ModelNames::NameSet& additionalModelNames, const DownloadConfig& config,
                          const DownloadProgressHandler& progressHandler, std::stop_token token);
  // The recovery policy around one attempt function that stores its own
  // result.
  static void runWithRecovery(Repo repo, const std::filesystem::path& directory,
                              const ModelNames::NameSet& requiredFiles, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const std::function<void()>& attempt, std::stop_token token);
};

template <typename Load>
auto ModelHub::loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                                const ModelNames::NameSet& requiredFiles, const std::optional<std::string>& variant,
                                const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                Load&& load, std::stop_token token) -> std::invoke_result_t<Load&> {
  using Result = std::invoke_result_t<Load&>;
  if constexpr (std::is_void_v<Result>) {
    runWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler, [&] { load(); },
                    std::move(token));
  } else {
    std::optional<Result> result;
    runWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                    [&] { result.emplace(load()); }, std::move(token));
    return std::move(*result);
  }
}

// The engine's default models directory, followed by the repository's folder
// name when one is given.
std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo = std::nullopt);

}  // namespace kestrelvox
