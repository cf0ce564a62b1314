#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/base/thrown.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

namespace test_support::neu_tts {

// The fixture hub serving the NeuTTS kit, with the synthesizers' cache root
// in a temporary folder (XDG_CACHE_HOME).
class NeuTtsHubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    kit.serve(*hub);
  }

  // The NeuTTS repository folder in the default models root.
  std::filesystem::path repoFolder() const { return defaultRoot() / "neutts-2e"; }

  SyntheticNeuTts kit;
};

}  // namespace test_support::neu_tts
