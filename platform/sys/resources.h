#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Files the engine ships beside its code (pronunciation data and the like):
// found by name and extension in a "kestrelvox-resources" folder beside the
// running executable (an installed copy), else in the build tree's resource
// folder (a program run from the build), as a bundle's resources are found
// with a build-time location as fallback.
namespace platform::sys {

inline constexpr std::string_view kResourceFolderName = "kestrelvox-resources";

// The path of "<name>.<extension>" (just <name> for an empty extension),
// or none when no resource folder holds a file of that name.
std::optional<std::filesystem::path> resourcePath(std::string_view name, std::string_view extension);

// The build tree's resource folder, fixed when the build is configured.
std::filesystem::path buildResourceDirectory();

// For tests: while an object lives, resources are looked up in `folder`
// only. Objects nest; the innermost wins.
class ScopedResourceDirectory {
 public:
  explicit ScopedResourceDirectory(std::filesystem::path folder);
  ~ScopedResourceDirectory();
  ScopedResourceDirectory(const ScopedResourceDirectory&) = delete;
  ScopedResourceDirectory& operator=(const ScopedResourceDirectory&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace platform::sys
