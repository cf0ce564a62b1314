#pragma once

#include <filesystem>
#include <memory>

#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {

// The fixture hub with the user's cache folder (XDG_CACHE_HOME) in a
// temporary folder, so that the synthesizers' default models root,
// <home>/kestrelvox/Models, starts empty.
class CacheHubTest : public HubTest {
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

  std::filesystem::path defaultRoot() const { return home / "kestrelvox" / "Models"; }

  test_support::TemporaryDirectory home;

 private:
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> cache_;
};

}  // namespace kestrelvox
