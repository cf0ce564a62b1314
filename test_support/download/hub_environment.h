#pragma once

#include <cstdlib>
#include <filesystem>

#include "kestrelvox/download/hf_client.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support {

// Points the engine at a fixture hub through REGISTRY_URL, with no token and
// the offline switch off, while it lives; given a folder, that folder is also
// the data home (XDG_DATA_HOME), so that the engine's models root is private.
// Undoes what it set when it goes. The tokens stay cleared then too, so that
// one a test set does not reach the next test.
class FixtureHubEnvironment {
 public:
  explicit FixtureHubEnvironment(const FixtureHub& hub, const std::filesystem::path& dataHome = {})
      : setsDataHome_(!dataHome.empty()) {
    ::setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
    if (setsDataHome_) ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    clearTokens();
    kestrelvox::HFClient::setOfflineMode(false);
  }
  ~FixtureHubEnvironment() {
    kestrelvox::HFClient::setOfflineMode(false);
    ::unsetenv("REGISTRY_URL");
    if (setsDataHome_) ::unsetenv("XDG_DATA_HOME");
    clearTokens();
  }
  FixtureHubEnvironment(const FixtureHubEnvironment&) = delete;
  FixtureHubEnvironment& operator=(const FixtureHubEnvironment&) = delete;

 private:
  static void clearTokens() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) ::unsetenv(name);
  }

  bool setsDataHome_;
};

}  // namespace test_support
