#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "test_support/base/temporary_directory.h"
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

// The `Error` that `body` throws, or none (a test failure) when it throws
// nothing.
template <typename Error, typename Body>
std::optional<Error> thrown(Body body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing of the expected type was thrown";
  return std::nullopt;
}

// The kind of the `Error` that `body` throws, or none.
template <typename Error, typename Body>
auto thrownKind(Body body) -> std::optional<decltype(std::declval<const Error&>().kind())> {
  const std::optional<Error> error = thrown<Error>(body);
  if (!error) return std::nullopt;
  return error->kind();
}

}  // namespace test_support::style_tts2
