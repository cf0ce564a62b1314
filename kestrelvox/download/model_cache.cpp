#include "kestrelvox/download/model_cache.h"

#include "kestrelvox/shared/app_logger.h"

namespace kestrelvox {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

}  // namespace

void ModelCache::createDirectoryRobustly(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  fs::path current = folder.is_absolute() ? folder.root_path() : fs::path();
  for (const auto& component : folder.relative_path()) {
    if (component.empty()) continue;
    current /= component;
    const auto status = fs::symlink_status(current, error);
    if (!fs::exists(status)) {
      fs::create_directories(folder);
      return;
    }
    if (fs::is_directory(fs::status(current, error))) continue;
    logger().warning("Removing file blocking directory creation: " + current.string());
    fs::remove(current);
    fs::create_directory(current);
  }
}

}  // namespace kestrelvox
