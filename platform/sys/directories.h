#pragma once

#include <filesystem>

// Where per-user files live on Linux (XDG base directories): application
// support, caches, configuration and temporary files.
namespace platform::sys {

// $HOME, or the password database entry when HOME is unset.
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME or ~/.local/share: the application-support folder.
std::filesystem::path dataHome();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheHome();
// $XDG_CONFIG_HOME or ~/.config: where defaults stores live.
std::filesystem::path configHome();
// std::filesystem::temp_directory_path().
std::filesystem::path temporaryDirectory();

}  // namespace platform::sys
