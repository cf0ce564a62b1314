#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/download/cache_hub_test.h"
#include "test_support/pocket_tts/pocket_tts_hub.h"

namespace test_support::pocket_tts {

// A fixture hub for the PocketTTS repository, with the synthesizers' cache
// root in a temporary folder (XDG_CACHE_HOME). Tests serve the packs they
// need through the kit models.
class PocketTtsHubTest : public kestrelvox::CacheHubTest {
 protected:
  // The default repository folder and a language root in it.
  std::filesystem::path repoFolder() const { return defaultRoot() / "pocket-tts"; }
  std::filesystem::path languageRoot(const std::string& language) const { return repoFolder() / "v2.1" / language; }
  // Requests for files (not listings) of the repository.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    const std::string prefix = "/" + kPocketTtsRepo + "/resolve/main/";
    for (const auto& request : hub->requests())
      if (request.path.rfind(prefix, 0) == 0) paths.push_back(request.path.substr(prefix.size()));
    return paths;
  }
};

}  // namespace test_support::pocket_tts
