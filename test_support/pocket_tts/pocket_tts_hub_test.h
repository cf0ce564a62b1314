#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/pocket_tts/pocket_tts_hub.h"
#include "test_support/process/process_helpers.h"

namespace test_support::pocket_tts {

// A fixture hub for the PocketTTS repository, with the synthesizers' cache
// root in a temporary folder (XDG_CACHE_HOME). Tests serve the packs they
// need through the kit models.
class PocketTtsHubTest : public kestrelvox::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    cache_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("XDG_CACHE_HOME",
                                                                              home.path().string());
  }
  void TearDown() override {
    cache_.reset();
    HubTest::TearDown();
  }

  // The default repository folder and a language root in it.
  std::filesystem::path repoFolder() const { return home / "kestrelvox" / "Models" / "pocket-tts"; }
  std::filesystem::path languageRoot(const std::string& language) const { return repoFolder() / "v2.1" / language; }
  // Requests for files (not listings) of the repository.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    const std::string prefix = "/" + kPocketTtsRepo + "/resolve/main/";
    for (const auto& request : hub->requests())
      if (request.path.rfind(prefix, 0) == 0) paths.push_back(request.path.substr(prefix.size()));
    return paths;
  }

  test_support::TemporaryDirectory home;

 private:
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> cache_;
};

}  // namespace test_support::pocket_tts
