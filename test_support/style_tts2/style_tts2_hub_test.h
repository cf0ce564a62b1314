#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/base/thrown.h"
#include "test_support/download/cache_hub_test.h"
#include "test_support/style_tts2/synthetic_style_tts2.h"

namespace test_support::style_tts2 {

// The fixture hub serving the StyleTTS2 kit, with the synthesizers' cache
// root in a temporary folder.
class StyleTTS2HubTest : public kestrelvox::CacheHubTest {
 protected:
  void SetUp() override {
    CacheHubTest::SetUp();
    kit.serve(*hub);
  }

  // The folder of the StyleTTS2 bundles in the default models root.
  std::filesystem::path baseFolder() const { return defaultRoot() / "styletts2"; }

  SyntheticStyleTTS2 kit;
};

using test_support::thrown;
using test_support::thrownKind;

}  // namespace test_support::style_tts2
