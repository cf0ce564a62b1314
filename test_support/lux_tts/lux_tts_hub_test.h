#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/base/thrown.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/lux_tts/synthetic_lux_tts.h"

namespace test_support::lux_tts {

// The fixture hub serving the LuxTTS kit, with the synthesizers' cache root
// in a temporary folder (XDG_CACHE_HOME).
class LuxTtsHubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    kit.serve(*hub);
  }

  // The LuxTTS folder in the default models root.
  std::filesystem::path modelFolder() const { return defaultRoot() / "luxtts"; }

  SyntheticLuxTts kit;
};

}  // namespace test_support::lux_tts
