#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/thrown.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

namespace test_support::supertonic3 {

// The fixture hub serving the Supertonic-3 kit, with the synthesizers' cache
// root in a temporary folder (XDG_CACHE_HOME).
class Supertonic3HubTest : public kestrelvox::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    cache_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("XDG_CACHE_HOME",
                                                                              home.path().string());
    kit.serve(*hub);
  }
  void TearDown() override {
    cache_.reset();
    HubTest::TearDown();
  }

  // The default base folder and the Supertonic-3 folder in it.
  std::filesystem::path defaultRoot() const { return home / "kestrelvox" / "Models"; }
  std::filesystem::path modelFolder() const { return defaultRoot() / "supertonic-3"; }

  test_support::TemporaryDirectory home;
  SyntheticSupertonic3 kit;

 private:
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> cache_;
};

}  // namespace test_support::supertonic3
