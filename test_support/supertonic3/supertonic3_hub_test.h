#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/base/thrown.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

namespace test_support::supertonic3 {

// The fixture hub serving the Supertonic-3 kit, with the synthesizers' cache
// root in a temporary folder (XDG_CACHE_HOME).
class Supertonic3HubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    kit.serve(*hub);
  }

  // The Supertonic-3 folder in the default root.
  std::filesystem::path modelFolder() const { return defaultRoot() / "supertonic-3"; }

  SyntheticSupertonic3 kit;
};

}  // namespace test_support::supertonic3
