#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "kestrelvox/download/hf_client.h"
#include "test_support/hub/fixture_hub.h"

namespace kestrelvox {

// Points the engine at a fresh fixture hub through REGISTRY_URL, with no
// token and the offline switch off.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_unique<test_support::FixtureHub>();
    ::setenv("REGISTRY_URL", hub->baseUrl().c_str(), 1);
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) ::unsetenv(name);
    HFClient::setOfflineMode(false);
  }
  void TearDown() override {
    HFClient::setOfflineMode(false);
    ::unsetenv("REGISTRY_URL");
    ::unsetenv("HF_TOKEN");
    hub.reset();
  }

  std::unique_ptr<test_support::FixtureHub> hub;
};

}  // namespace kestrelvox
