#pragma once

#include <filesystem>

#include "kestrelvox/tts/quenlet/quenlet_variant.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/quenlet/synthetic_quenlet.h"

namespace test_support::quenlet {

// The fixture hub serving the Quenlet kit, with the synthesizers' cache root
// in a temporary folder.
class QuenletHubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    kit.serve(*hub);
  }

  // A variant's repository folder in the default models root.
  std::filesystem::path repoFolder(kestrelvox::QuenletVariant variant) const {
    return defaultRoot() / variant.repo().folderName();
  }

  SyntheticQuenlet kit;
};

}  // namespace test_support::quenlet
