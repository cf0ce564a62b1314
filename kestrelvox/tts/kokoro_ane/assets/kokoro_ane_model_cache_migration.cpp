#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_model_cache_migration.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

bool somethingAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

fs::path backupOf(const fs::path& folder, const std::string& name) {
  return folder / (name + KokoroAneModelCacheMigrationCoordinator::backupSuffix);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

std::vector<std::string> sortedNames(const ModelNames::NameSet& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

namespace KokoroAneModelCompatibility {

const std::string& flexibleShapeAttribute() {
  static const std::string marker = "[FlexibleShapeInformation =";
  return marker;
}

bool hasFlexibleShapeMarker(const fs::path& bundle) {
  const fs::path program = bundle / "model.mil";
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool found = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      found = std::string_view(static_cast<const char*>(mapped), size).find(flexibleShapeAttribute()) !=
              std::string_view::npos;
      ::munmap(mapped, size);
    }
  }
  ::close(fd);
  return found;
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder,
                                                           const ModelNames::NameSet& modelNames) {
  std::vector<std::string> legacy;
  for (const std::string& name : sortedNames(modelNames)) {
    if (somethingAt(folder / name) && !hasFlexibleShapeMarker(folder / name)) legacy.push_back(name);
  }
  return legacy;
}

}  // namespace KokoroAneModelCompatibility

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_("KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
  static KokoroAneModelCacheMigrationCoordinator instance;
  return instance;
}

std::shared_ptr<std::mutex> KokoroAneModelCacheMigrationCoordinator::folderLock(const fs::path& folder) {
  std::lock_guard lock(foldersMutex_);
  auto& entry = folderLocks_[folder.lexically_normal()];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler,
                                                             std::stop_token stop) {
  // A second repair of the same folder waits for the first to end, so its
  // recovery never takes the first one's backups for an interrupted repair.
  const auto folderMutex = folderLock(repoDirectory);
  std::lock_guard folderGuard(*folderMutex);

  const ModelNames::NameSet& names = ModelNames::KokoroAne::requiredCoreMLModels();
  std::vector<std::string> legacy;
  {
    std::lock_guard lock(mutex_);
    recoverInterruptedMigration(repoDirectory, sortedNames(names));
    legacy = KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
    // A backup the recovery kept belongs to another process's repair, still
    // downloading: its bundle is left to it.
    std::erase_if(legacy, [&](const std::string& name) { return somethingAt(backupOf(repoDirectory, name)); });
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(legacy));
    std::vector<std::string> moved;
    for (const std::string& name : legacy) {
      try {
        fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
      } catch (...) {
        rollback(moved, repoDirectory);
        throw;
      }
      moved.push_back(name);
    }
  }

  try {
    ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                       std::nullopt, stop);
  } catch (...) {
    std::lock_guard lock(mutex_);
    rollback(legacy, repoDirectory);
    throw;
  }

  std::lock_guard lock(mutex_);
  std::vector<std::string> unmarked;
  for (const std::string& name : legacy) {
    if (!KokoroAneModelCompatibility::hasFlexibleShapeMarker(repoDirectory / name)) unmarked.push_back(name);
  }
  if (!unmarked.empty()) {
    rollback(legacy, repoDirectory);
    throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                         joined(unmarked));
  }
  for (const std::string& name : legacy) {
    const fs::path backup = backupOf(repoDirectory, name);
    std::error_code error;
    fs::remove_all(backup, error);
    if (error) {
      logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + error.message());
    }
  }
  logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const fs::path backup = backupOf(folder, name);
    if (!somethingAt(backup)) continue;
    const fs::path bundle = folder / name;
    // A replacement counts as done only when it is marked and complete: an
    // interrupted download must never cost the working bundle.
    const bool replaced = KokoroAneModelCompatibility::hasFlexibleShapeMarker(bundle) &&
                          ModelCache::incompleteFiles(folder, {name}).empty();
    if (replaced) {
      std::error_code error;
      fs::remove_all(backup, error);
      if (error) {
        logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                        error.message());
      }
      continue;
    }
    // Another process may be downloading the replacement into the bundle:
    // its files stay, and so does the backup, for a later recovery.
    if (!ModelCache::removeSparingDownloads(bundle)) {
      logger_.warning("Kept the Kokoro ANE migration backup of " + name + ": another download is writing into " +
                      bundle.string());
      continue;
    }
    fs::rename(backup, bundle);
    logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
  }
}

void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& names, const fs::path& folder) {
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const fs::path bundle = folder / *name;
    const fs::path backup = backupOf(folder, *name);
    std::error_code error;
    if (somethingAt(bundle)) {
      const bool removed = ModelCache::removeSparingDownloads(bundle, error);
      if (error) {
        logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + error.message());
        continue;
      }
      if (!removed) {
        logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name +
                      ": another download is writing into " + bundle.string());
        continue;
      }
    }
    if (somethingAt(backup)) {
      fs::rename(backup, bundle, error);
      if (error) logger_.error("Failed to roll back Kokoro ANE cache migration for " + *name + ": " + error.message());
    }
  }
}

}  // namespace kestrelvox
