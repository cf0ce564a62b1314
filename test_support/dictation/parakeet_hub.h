#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrelvox/download/repo.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"

namespace talvex::dictation_testing {

// A fixture hub serving a folder as the engine's Parakeet v3 repository, with
// the engine pointed at it (and not offline) while it lives.
class ParakeetHub {
 public:
  explicit ParakeetHub(std::filesystem::path served)
      : environment_(hub), served_(std::move(served)) {
    hub.addFolder(repository(), served_);
  }

  static std::string repository() { return kestrelvox::Repo::parakeetV3.remotePath(); }
  // The request path that fetches `file` (a path in the repository).
  static std::string resolvePath(const std::string& file) {
    std::string path = "/";
    path.append(repository()).append("/resolve/main/").append(file);
    return path;
  }

  const std::filesystem::path& served() const { return served_; }
  // The largest served file, as its path in the repository.
  std::string largestFile() const {
    std::string largest;
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(served_)) {
      if (!entry.is_regular_file() || entry.file_size() <= size) continue;
      size = entry.file_size();
      largest = std::filesystem::relative(entry.path(), served_).generic_string();
    }
    return largest;
  }

  test_support::FixtureHub hub;

 private:
  test_support::FixtureHubEnvironment environment_;
  std::filesystem::path served_;
};

}  // namespace talvex::dictation_testing
