#include "platform/sys/resources.h"

#include <mutex>
#include <string>
#include <system_error>

#include "platform/sys/files.h"

#ifndef KV_BUILD_RESOURCE_DIR
#define KV_BUILD_RESOURCE_DIR ""
#endif

namespace platform::sys {

namespace {

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::filesystem::path>& overrideFolder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::filesystem::path buildResourceDirectory() { return KV_BUILD_RESOURCE_DIR; }

std::optional<std::filesystem::path> resourcePath(std::string_view name, std::string_view extension) {
  std::string fileName(name);
  if (!extension.empty()) {
    fileName += '.';
    fileName += extension;
  }
  if (fileName.empty() || fileName.find('/') != std::string::npos) return std::nullopt;
  {
    std::lock_guard lock(overrideMutex());
    if (const auto& folder = overrideFolder()) {
      if (isFile(*folder / fileName)) return *folder / fileName;
      return std::nullopt;
    }
  }
  if (const auto executable = runningExecutable()) {
    const std::filesystem::path installed = executable->parent_path() / kResourceFolderName / fileName;
    if (isFile(installed)) return installed;
  }
  const std::filesystem::path built = buildResourceDirectory();
  if (!built.empty() && isFile(built / fileName)) return built / fileName;
  return std::nullopt;
}

ScopedResourceDirectory::ScopedResourceDirectory(std::filesystem::path folder) {
  std::lock_guard lock(overrideMutex());
  previous_ = overrideFolder();
  overrideFolder() = std::move(folder);
}

ScopedResourceDirectory::~ScopedResourceDirectory() {
  std::lock_guard lock(overrideMutex());
  overrideFolder() = previous_;
}

}  // namespace platform::sys
