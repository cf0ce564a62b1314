#pragma once

#include <filesystem>

namespace kestrelvox {

// Checks and repairs of a repository folder in the model cache.
struct ModelCache {
  // Creates `folder` with its parents. A plain file standing where a folder
  // of the path belongs is removed (with a warning) and replaced by a folder.
  // Throws std::filesystem::filesystem_error when that fails.
  static void createDirectoryRobustly(const std::filesystem::path& folder);
};

}  // namespace kestrelvox
