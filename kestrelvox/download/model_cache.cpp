#include "kestrelvox/download/model_cache.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrelvox/download/download_logger.h"
#include "kestrelvox/download/partial_files.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/file_lock.h"

namespace kestrelvox {
namespace fs = std::filesystem;

namespace {

// The name of the file whose download holds `name` as its writer's lock
// (taken through FileLock with removeOnRelease); none for other names.
std::optional<std::string> lockedDownloadOf(std::string_view name) {
  if (!name.ends_with(kWriterLockSuffix)) return std::nullopt;
  name.remove_suffix(kWriterLockSuffix.size());
  if (!name.ends_with(kPartialFileSuffix)) return std::nullopt;
  name.remove_suffix(kPartialFileSuffix.size());
  return std::string(name);
}

bool itemExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// What keeps `bundle` from being a compiled model folder; absent when nothing
// does.
std::optional<ModelLayoutError> layoutProblem(const fs::path& bundle, const std::string& name) {
  std::error_code error;
  const auto status = fs::status(bundle, error);
  if (!fs::exists(status)) {
    return ModelLayoutError(ModelLayoutError::Code::noSuchFile, bundle, "Model file not found: " + name);
  }
  if (!fs::is_directory(status)) {
    return ModelLayoutError(ModelLayoutError::Code::fileReadCorrupt, bundle, "Model path is not a directory: " + name);
  }
  const fs::path data = bundle / "coremldata.bin";
  if (itemExists(data)) return std::nullopt;
  return ModelLayoutError(ModelLayoutError::Code::fileReadCorrupt, data, "Missing coremldata.bin in model: " + name);
}

// The path components of an absolute, normalised path, without empty ones.
std::vector<fs::path> componentsOf(const fs::path& path) {
  std::vector<fs::path> components;
  for (const auto& component : path.relative_path()) {
    if (!component.empty()) components.push_back(component);
  }
  return components;
}

// A removal that leaves alone what downloads in progress hold, and goes on
// past failures, keeping the first.
class SparingRemoval {
 public:
  // Whether nothing is left at `item`.
  bool remove(const fs::path& item) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(item, error);
    if (status.type() == fs::file_type::not_found) return true;
    if (error) return fail(error);
    if (status.type() == fs::file_type::directory) return removeFolder(item);
    // A lock that lives on in place: deleting it would let a newcomer lock a
    // new file at the path while its holder keeps the old one.
    if (status.type() == fs::file_type::regular && item.filename().string().ends_with(".lock")) return false;
    fs::remove(item, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(error);
    return true;
  }

  std::error_code firstError;

 private:
  bool fail(const std::error_code& error) {
    if (!firstError) firstError = error;
    return false;
  }

  bool removeFolder(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) return fail(error);

    // Writers' locks first. What a held one guards stays; a free one is
    // taken, so that this removal deletes it as its holder, last.
    std::vector<std::string> guarded;
    std::vector<platform::sys::FileLock> taken;
    std::set<fs::path> takenFiles;
    for (const fs::path& entry : entries) {
      std::optional<std::string> download = lockedDownloadOf(entry.filename().string());
      if (!download || !fs::is_regular_file(fs::symlink_status(entry, error))) continue;
      std::optional<platform::sys::FileLock> lock = takeIfFree(entry);
      if (lock) {
        taken.push_back(std::move(*lock));
        takenFiles.insert(entry);
      } else {
        guarded.push_back(std::move(*download));
      }
    }
    const auto isGuarded = [&](const std::string& name) {
      return std::any_of(guarded.begin(), guarded.end(), [&](const std::string& file) {
        return name == file || name.starts_with(partialFileFor(file).native());
      });
    };

    bool gone = true;
    for (const fs::path& entry : entries) {
      if (takenFiles.contains(entry)) continue;
      if (isGuarded(entry.filename().string())) {
        gone = false;
      } else if (!remove(entry)) {
        gone = false;
      }
    }
    taken.clear();
    if (!gone) return false;
    fs::remove(folder, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(error);
    return true;
  }

  // The writer's lock at `file` when no one holds it; a lock that cannot be
  // tried counts as held.
  static std::optional<platform::sys::FileLock> takeIfFree(const fs::path& file) {
    platform::sys::FileLockOptions options;
    options.removeOnRelease = true;
    try {
      return platform::sys::FileLock::acquireIfFree(file, options);
    } catch (const platform::sys::FileLockError&) {
      return std::nullopt;
    }
  }
};

}  // namespace

ModelLayoutError::ModelLayoutError(Code code, fs::path filePath, const std::string& description)
    : std::runtime_error(description), code_(code), filePath_(std::move(filePath)) {}

std::vector<std::string> ModelCache::missingModels(const fs::path& repoFolder, const std::set<std::string>& models) {
  std::vector<std::string> missing;
  for (const auto& name : models) {
    if (!itemExists(repoFolder / name)) missing.push_back(name);
  }
  return missing;  // std::set iterates in ascending order
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& repoFolder,
                                                     const std::set<std::string>& requiredFiles) {
  std::vector<std::string> incomplete;
  for (const auto& name : requiredFiles) {
    const fs::path path = repoFolder / name;
    if (name.ends_with(".mlmodelc")) {
      // A question, not a failure: an unfinished download leaves bundles
      // without their files, and the answer is to download them.
      if (layoutProblem(path, name) || holdsPartialFiles(path)) incomplete.push_back(name);
    } else if (!itemExists(path)) {
      incomplete.push_back(name);
    }
  }
  return incomplete;
}

bool ModelCache::holdsPartialFiles(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  if (error) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    if (it->path().extension() == kPartialFileSuffix) return true;
  }
  return false;
}

void ModelCache::createDirectoryRobustly(const fs::path& folder) {
  createDirectoryRobustly(folder, MLModelConfigurationUtils::defaultModelsDirectory());
}

void ModelCache::createDirectoryRobustly(const fs::path& folder, const fs::path& modelsRoot) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  const fs::path target = fs::absolute(folder).lexically_normal();
  const fs::path root = fs::absolute(modelsRoot).lexically_normal();
  const auto targetComponents = componentsOf(target);
  const auto rootComponents = componentsOf(root);
  // Blocking files are ours to remove only inside the models root; anything
  // above it (or on another path altogether) belongs to the user.
  const bool underRoot = target.root_path() == root.root_path() &&
                         rootComponents.size() < targetComponents.size() &&
                         std::equal(rootComponents.begin(), rootComponents.end(), targetComponents.begin());

  fs::path current = target.root_path();
  for (std::size_t depth = 0; depth < targetComponents.size(); ++depth) {
    current /= targetComponents[depth];
    if (!fs::exists(fs::symlink_status(current, error))) {
      fs::create_directories(target);
      return;
    }
    if (fs::is_directory(fs::status(current, error))) continue;
    if (!underRoot || depth < rootComponents.size()) {
      throw fs::filesystem_error("cannot create directory: a file blocks the path", current, target,
                                 std::make_error_code(std::errc::not_a_directory));
    }
    downloadLogger().warning("Removing file blocking directory creation: " + current.string());
    fs::remove(current);
    fs::create_directory(current);
  }
}

void ModelCache::validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
  std::optional<ModelLayoutError> problem = layoutProblem(bundle, name);
  if (!problem) return;
  if (problem->code() == ModelLayoutError::Code::fileReadCorrupt && problem->filePath().filename() == "coremldata.bin")
    downloadLogger().error("Missing coremldata.bin in " + name);
  throw std::move(*problem);
}

void ModelCache::purgeCorruptedCache(const fs::path& folder) {
  std::error_code error;
  if (!itemExists(folder)) return;
  const bool gone = removeSparingDownloads(folder, error);
  if (!error) {
    if (gone) {
      downloadLogger().info("Successfully deleted corrupted cache at " + folder.string());
    } else {
      downloadLogger().info("Deleted corrupted cache at " + folder.string() +
                            " except the files that downloads in progress hold");
    }
    return;
  }
  if (error == std::errc::no_such_file_or_directory) return;
  downloadLogger().warning("Failed to delete cache: " + error.message());
  downloadLogger().info("Will attempt to overwrite during re-download");
}

bool ModelCache::removeSparingDownloads(const fs::path& folder, std::error_code& error) {
  SparingRemoval removal;
  const bool gone = removal.remove(folder);
  error = removal.firstError;
  return gone;
}

bool ModelCache::removeSparingDownloads(const fs::path& folder) {
  std::error_code error;
  const bool gone = removeSparingDownloads(folder, error);
  if (error) throw fs::filesystem_error("cannot delete", folder, error);
  return gone;
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& repoFolder,
                                                     const std::optional<std::string>& subPath) {
  std::vector<std::string> entries;
  for (const auto& file : remote) {
    if (file.size <= 0) continue;
    std::string relative = file.path;
    if (subPath && relative.size() > subPath->size() && relative.compare(0, subPath->size(), *subPath) == 0 &&
        relative[subPath->size()] == '/') {
      relative.erase(0, subPath->size() + 1);
    }
    std::error_code error;
    const auto size = fs::file_size(repoFolder / relative, error);
    const std::int64_t local = error ? 0 : static_cast<std::int64_t>(size);
    if (local < file.size) {
      entries.push_back(relative + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace kestrelvox
