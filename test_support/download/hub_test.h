#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/repo.h"
#include "test_support/download/hub_environment.h"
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
    environment_.emplace(*hub);
  }
  void TearDown() override {
    environment_.reset();
    hub.reset();
  }

  std::unique_ptr<test_support::FixtureHub> hub;

 private:
  std::optional<test_support::FixtureHubEnvironment> environment_;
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
