#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/thrown.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"
#include "test_support/style_tts2/synthetic_style_tts2.h"

namespace test_support::style_tts2 {

// The fixture hub serving the StyleTTS2 kit, with the synthesizers' cache
// root in a temporary folder (XDG_CACHE_HOME).
class StyleTTS2HubTest : public kestrelvox::HubTest {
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

  // The default models root and the folder of the StyleTTS2 bundles in it.
  std::filesystem::path defaultRoot() const { return home / "kestrelvox" / "Models"; }
  std::filesystem::path baseFolder() const { return defaultRoot() / "styletts2"; }

  test_support::TemporaryDirectory home;
  SyntheticStyleTTS2 kit;

 private:
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> cache_;
};

using test_support::thrown;
using test_support::thrownKind;

}  // namespace test_support::style_tts2
