#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// Whether a compiled stage bundle carries the flexible-shape metadata that
// newer systems need: its "model.mil" holds the marker text.
namespace KokoroAneModelCompatibility {

// The 27 bytes of "[FlexibleShapeInformation =".
const std::string& flexibleShapeAttribute();

// Whether `bundle`/model.mil can be read (memory-mapped) and holds the
// marker; an unreadable or missing file lacks it.
bool hasFlexibleShapeMarker(const std::filesystem::path& bundle);

// The names, sorted ascending, whose bundle exists in `folder` and lacks the
// marker. Never throws.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                           const ModelNames::NameSet& modelNames);

}  // namespace KokoroAneModelCompatibility

// Replaces legacy stage bundles (without the marker) in a Kokoro repository
// folder with fresh copies from the hub: the old bundles are moved aside as
// "<name>.pre-flexible-shape-migration", the new ones verified, and the
// backups deleted, or on any failure put back. A repair cut short by the end
// of the process is resolved by the next call. One repair per folder runs
// at a time, from recovery to clean-up; the file operations of all repairs
// run under one lock, the downloads outside it.
class KokoroAneModelCacheMigrationCoordinator {
 public:
  static constexpr const char* backupSuffix = ".pre-flexible-shape-migration";

  static KokoroAneModelCacheMigrationCoordinator& shared();

  // Recovers an interrupted repair, then replaces the folder's legacy
  // bundles. Throws a file-system error, the hub's error, or
  // KokoroAneError::downloadFailed when a replacement still lacks the
  // marker; on failure the folder holds its old bundles again.
  void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                      const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {},
                      std::stop_token stop = {});

 private:
  KokoroAneModelCacheMigrationCoordinator();

  std::shared_ptr<std::mutex> folderLock(const std::filesystem::path& folder);
  void recoverInterruptedMigration(const std::filesystem::path& folder, const std::vector<std::string>& names);
  void rollback(const std::vector<std::string>& names, const std::filesystem::path& folder);

  AppLogger logger_;
  // Every file operation of every repair.
  std::mutex mutex_;
  std::mutex foldersMutex_;
  std::map<std::filesystem::path, std::shared_ptr<std::mutex>> folderLocks_;
};

}  // namespace kestrelvox
