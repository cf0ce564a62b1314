#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/repo.h"
#include "test_support/hub/fixture_hub.h"

namespace kestrelvox {

// The repository most fixture tests serve.
inline const std::string kRepo = "Org/models";
// A repository whose variant is its one required bundle name.
inline const Repo kPlain = Repo::sortformer;
inline const std::string kPlainRemote = "Kestrelworks/diar-streaming-sortformer-coreml";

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

// Collects download progress reports from any thread.
struct ProgressReports {
  std::mutex mutex;
  std::vector<DownloadProgress> list;
  DownloadProgressHandler handler() {
    return [this](const DownloadProgress& progress) {
      std::lock_guard lock(mutex);
      list.push_back(progress);
    };
  }
  std::size_t count(const DownloadProgress& progress) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), progress));
  }
};

}  // namespace kestrelvox
