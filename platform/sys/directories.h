#pragma once

#include <filesystem>
#include <optional>

// Where per-user files live on Linux (XDG base directories): application
// support, caches, configuration and temporary files.
namespace platform::sys {

// $HOME, or the password database entry when HOME is unset.
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME or ~/.local/share: the application-support folder.
std::filesystem::path dataHome();
// The same, but none when it cannot be resolved: XDG_DATA_HOME is not an
// absolute path and no home folder is known ($HOME unset or empty, and the
// password database has no entry for the user). Where files must persist,
// use this instead of falling back to the temporary folder.
std::optional<std::filesystem::path> dataHomeIfKnown();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheHome();
// $XDG_CONFIG_HOME or ~/.config: where defaults stores live.
std::filesystem::path configHome();
// std::filesystem::temp_directory_path().
std::filesystem::path temporaryDirectory();

}  // namespace platform::sys
