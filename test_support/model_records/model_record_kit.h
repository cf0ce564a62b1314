#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/download/repo.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/ml/programmatic_model.h"

// Checks that every small family's model record passes: install from the
// fixture hub, skip a complete folder, resume an incomplete one, force a
// fresh copy, load compiled bundles or compile packages, name the first
// missing model, and load each bundle with its own compute units.
//
// A family test describes its record once (names, load order, operations)
// and calls checkModelRecord for it; ModelRecordEnvironment gives the
// private models root and the hub the checks run against.
namespace test_support::records {

namespace fs = std::filesystem;
namespace pml = platform::ml;

struct RecordFamily {
  // For failure messages, e.g. "Canary int8".
  std::string label;
  kestrelvox::Repo repo;
  // Base names in load order, with the compute units each must load with.
  std::vector<std::pair<std::string, pml::ComputeUnits>> bundles;
  // Loose files of the set (name, content), e.g. "vocab.json".
  std::vector<std::pair<std::string, std::string>> files;
  // "<Family> model not found: ".
  std::string notFoundPrefix;
  // Further bundles the repository holds (the hub may require them too).
  std::vector<std::string> otherServedBundles = {};
  std::function<fs::path(bool force)> download;
  std::function<bool(const fs::path&)> modelsExist;
  // Loads the folder; the models in load order.
  std::function<std::vector<pml::Model>(const fs::path&)> load;
};

// A vocabulary every family's reader accepts (an object of decimal ids).
inline const std::string kFixtureVocabulary = R"({"0": "<blank>", "1": "a", "2": "b"})";

enum class BundleForm { compiled, package };

// A fixture hub through REGISTRY_URL, a private data home (so the engine's
// models root is inside it) and the placeholder model every fixture bundle
// names. Restores the environment when it goes.
class ModelRecordEnvironment {
 public:
  ModelRecordEnvironment();
  ModelRecordEnvironment(const ModelRecordEnvironment&) = delete;
  ModelRecordEnvironment& operator=(const ModelRecordEnvironment&) = delete;

  FixtureHub& hub() { return *hub_; }
  // <data home>/Kestrelvox/Models.
  fs::path modelsRoot() const;
  fs::path folderOf(const kestrelvox::Repo& repo) const;

  // Writes the family's bundles (as compiled bundles or packages) and loose
  // files into `folder`.
  void write(const RecordFamily& family, const fs::path& folder, BundleForm form = BundleForm::compiled) const;
  // Publishes the family's set under its repository path.
  void serve(const RecordFamily& family);
  // Requests the hub answered since the last clearRequests().
  std::size_t hubRequests() const { return hub_->requests().size(); }

 private:
  TemporaryDirectory base_;
  std::unique_ptr<FixtureHub> hub_;
  ml::ScopedModelRegistration placeholder_;
  FixtureHubEnvironment environment_;
  int served_ = 0;
};

// The bundle file that an interrupted download leaves as "<file>.partial".
inline constexpr const char* kResumableBundleFile = "programmatic-model.txt";

// Every shared behaviour, each step under its own trace.
void checkModelRecord(const RecordFamily& family);

// For records that load through the hub's recovery: offline, a cache with a
// bundle lacking "coremldata.bin" or a vocabulary that does not parse is
// kept and the failure passes on; online, the same cache is downloaded again
// and loads. `downloadAndLoad` returns the models in load order.
void checkLoadWithRecovery(const RecordFamily& family,
                           const std::function<std::vector<pml::Model>()>& downloadAndLoad);

}  // namespace test_support::records
