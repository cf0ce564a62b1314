#include "test_support/model_records/model_record_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "platform/sys/files.h"
#include "test_support/base/text_file.h"

namespace test_support::records {

namespace {

const char* const kPlaceholderModel = "model-record-placeholder";

std::shared_ptr<ml::ProgrammaticModel> placeholder() {
  return std::make_shared<ml::ProgrammaticModel>(pml::ModelDescription{},
                                                 [](const pml::FeatureProvider&, ml::CallContext&) {
                                                   return ml::Outputs{};
                                                 });
}

bool isInside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

std::set<std::string> compiledBundles(const fs::path& folder) {
  std::set<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().extension() == ".mlmodelc") found.insert(entry.path().filename().string());
  }
  return found;
}

}  // namespace

ModelRecordEnvironment::ModelRecordEnvironment()
    : hub_(std::make_unique<FixtureHub>()),
      placeholder_(kPlaceholderModel, placeholder()),
      environment_(*hub_, base_.path()) {}

fs::path ModelRecordEnvironment::modelsRoot() const { return base_.path() / "Kestrelvox" / "Models"; }

fs::path ModelRecordEnvironment::folderOf(const kestrelvox::Repo& repo) const {
  return modelsRoot() / repo.folderName();
}

void ModelRecordEnvironment::write(const RecordFamily& family, const fs::path& folder, BundleForm form) const {
  fs::create_directories(folder);
  for (const auto& [name, units] : family.bundles) {
    if (form == BundleForm::compiled) {
      ml::writeBundle(folder, name + ".mlmodelc", kPlaceholderModel);
    } else {
      ml::writePackage(folder, name + ".mlpackage", kPlaceholderModel);
    }
  }
  for (const auto& [name, content] : family.files) writeTextFile(folder / name, content);
}

void ModelRecordEnvironment::serve(const RecordFamily& family) {
  const fs::path source = base_.path() / ("served-" + std::to_string(served_++));
  write(family, source);
  for (const std::string& name : family.otherServedBundles) ml::writeBundle(source, name + ".mlmodelc", kPlaceholderModel);
  hub_->addFolder(family.repo.remotePath(), source);
}

void checkModelRecord(const RecordFamily& family) {
  SCOPED_TRACE(family.label);
  ASSERT_FALSE(family.bundles.empty());
  ModelRecordEnvironment environment;
  const fs::path folder = environment.folderOf(family.repo);
  const std::string& firstName = family.bundles.front().first;
  const std::string& lastName = family.bundles.back().first;

  {
    SCOPED_TRACE("nothing installed: the first model in load order is missing");
    EXPECT_FALSE(family.modelsExist(folder));
    try {
      family.load(folder);
      ADD_FAILURE() << "load succeeded without models";
    } catch (const kestrelvox::ASRError& error) {
      EXPECT_EQ(error.kind(), kestrelvox::ASRError::Kind::processingFailed);
      EXPECT_EQ(error.payload(), family.notFoundPrefix + firstName);
      EXPECT_EQ(std::string(error.what()), "ASR processing failed: " + family.notFoundPrefix + firstName);
    }
  }

  environment.serve(family);
  {
    SCOPED_TRACE("first download installs the set");
    EXPECT_EQ(family.download(false), folder);
    EXPECT_GT(environment.hubRequests(), 0u);
    EXPECT_TRUE(family.modelsExist(folder));
  }
  {
    SCOPED_TRACE("a complete folder is returned without asking the hub");
    environment.hub().clearRequests();
    EXPECT_EQ(family.download(false), folder);
    EXPECT_EQ(environment.hubRequests(), 0u);
  }
  {
    SCOPED_TRACE("each model loads from its bundle with its compute units");
    const std::vector<pml::Model> models = family.load(folder);
    ASSERT_EQ(models.size(), family.bundles.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
      EXPECT_EQ(models[i].bundlePath().filename(), family.bundles[i].first + ".mlmodelc");
      EXPECT_EQ(models[i].configuration().computeUnits, family.bundles[i].second) << family.bundles[i].first;
    }
  }
  {
    SCOPED_TRACE("one bundle missing: downloaded");
    fs::remove_all(folder / (lastName + ".mlmodelc"));
    EXPECT_FALSE(family.modelsExist(folder));
    environment.hub().clearRequests();
    EXPECT_EQ(family.download(false), folder);
    EXPECT_GT(environment.hubRequests(), 0u);
    EXPECT_TRUE(family.modelsExist(folder));
  }
  {
    SCOPED_TRACE("a bundle left with a partial file by an interrupted download: resumed");
    const fs::path bundle = folder / (firstName + ".mlmodelc");
    fs::remove(bundle / kResumableBundleFile);
    writeTextFile(bundle / (std::string(kResumableBundleFile) + ".partial"), "");
    EXPECT_FALSE(family.modelsExist(folder));
    environment.hub().clearRequests();
    EXPECT_EQ(family.download(false), folder);
    EXPECT_GT(environment.hubRequests(), 0u);
    EXPECT_TRUE(family.modelsExist(folder));
    EXPECT_NO_THROW(family.load(folder));
  }
  {
    SCOPED_TRACE("force: removed and downloaded although complete");
    writeTextFile(folder / "stale-marker", "x");
    environment.hub().clearRequests();
    EXPECT_EQ(family.download(true), folder);
    EXPECT_GT(environment.hubRequests(), 0u);
    EXPECT_FALSE(fs::exists(folder / "stale-marker"));
    EXPECT_TRUE(family.modelsExist(folder));
  }
  {
    SCOPED_TRACE("a folder of packages only: not present, but loads, compiling on every load and keeping no copy");
    const fs::path packages = environment.modelsRoot() / "packages-only";
    environment.write(family, packages, BundleForm::package);
    EXPECT_FALSE(family.modelsExist(packages));
    // A temporary directory of its own: other tests compile into the shared
    // one at the same time.
    const fs::path temporary = environment.modelsRoot().parent_path() / "tmp";
    fs::create_directories(temporary);
    const char* shared = std::getenv("TMPDIR");
    const std::optional<std::string> restore = shared ? std::optional<std::string>(shared) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);
    const auto leftovers = [&temporary] {
      return std::distance(fs::directory_iterator(temporary), fs::directory_iterator());
    };
    const auto before = leftovers();
    std::vector<std::vector<pml::Model>> loads;
    for (int i = 0; i < 3; ++i) loads.push_back(family.load(packages));
    const auto after = leftovers();
    if (restore) {
      ::setenv("TMPDIR", restore->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(after, before) << "compiled copies left in the temporary directory";
    for (const auto& load : loads) {
      ASSERT_EQ(load.size(), family.bundles.size());
      for (std::size_t i = 0; i < load.size(); ++i) {
        EXPECT_FALSE(isInside(load[i].bundlePath(), packages)) << load[i].bundlePath();
        EXPECT_EQ(load[i].configuration().computeUnits, family.bundles[i].second);
      }
    }
    EXPECT_NE(loads[0].front().bundlePath(), loads[1].front().bundlePath());
    EXPECT_TRUE(compiledBundles(packages).empty());
  }
}

void checkLoadWithRecovery(const RecordFamily& family,
                           const std::function<std::vector<pml::Model>()>& downloadAndLoad) {
  SCOPED_TRACE(family.label);
  ASSERT_FALSE(family.bundles.empty());
  ModelRecordEnvironment environment;
  environment.serve(family);
  const fs::path folder = environment.folderOf(family.repo);
  environment.write(family, folder);
  const fs::path broken = folder / (family.bundles.back().first + ".mlmodelc");
  fs::remove(broken / "coremldata.bin");

  kestrelvox::HFClient::setOfflineMode(true);
  {
    SCOPED_TRACE("offline, a bundle without coremldata.bin: kept, the failure passes on");
    EXPECT_THROW(downloadAndLoad(), kestrelvox::DownloadError);
    EXPECT_TRUE(fs::exists(broken / kResumableBundleFile));
    EXPECT_FALSE(fs::exists(broken / "coremldata.bin"));
  }
  const bool hasVocabulary =
      std::any_of(family.files.begin(), family.files.end(), [](const auto& file) { return file.first == "vocab.json"; });
  if (hasVocabulary) {
    SCOPED_TRACE("offline, a vocabulary that does not parse: kept, the failure passes on");
    environment.write(family, folder);
    writeTextFile(folder / "vocab.json", "42");
    try {
      downloadAndLoad();
      ADD_FAILURE() << "loaded a vocabulary that does not parse";
    } catch (const kestrelvox::ASRError& error) {
      EXPECT_EQ(error.payload(), "Failed to parse vocab.json (expected array or dict)");
    }
    EXPECT_EQ(platform::sys::readFile(folder / "vocab.json"), "42");
    fs::remove(broken / "coremldata.bin");
  }
  kestrelvox::HFClient::setOfflineMode(false);
  {
    SCOPED_TRACE("online: downloaded again, then loads");
    environment.hub().clearRequests();
    const std::vector<pml::Model> models = downloadAndLoad();
    EXPECT_EQ(models.size(), family.bundles.size());
    EXPECT_GT(environment.hubRequests(), 0u);
    EXPECT_TRUE(family.modelsExist(folder));
    if (hasVocabulary) {
      SCOPED_TRACE("the vocabulary that did not parse was replaced");
      environment.hub().clearRequests();
      environment.write(family, folder);
      writeTextFile(folder / "vocab.json", "42");
      EXPECT_EQ(downloadAndLoad().size(), family.bundles.size());
      EXPECT_GT(environment.hubRequests(), 0u);
      EXPECT_NE(platform::sys::readFile(folder / "vocab.json"), "42");
    }
  }
}

}  // namespace test_support::records
