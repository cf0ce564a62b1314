#include "kestrelvox/tts/shared/tts_cache_directory.h"

#include "platform/sys/directories.h"

namespace kestrelvox::TtsCacheDirectory {

std::filesystem::path ensure() {
  const std::filesystem::path root = platform::sys::cacheHome() / "kestrelvox";
  // symlink_status: a dangling link still stands at the path.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root))) {
    std::filesystem::create_directories(root);
  }
  return root;
}

std::filesystem::path defaultCacheRoot() {
  const std::filesystem::path models = ensure() / "Models";
  if (!std::filesystem::exists(std::filesystem::symlink_status(models))) std::filesystem::create_directories(models);
  return models;
}

}  // namespace kestrelvox::TtsCacheDirectory
