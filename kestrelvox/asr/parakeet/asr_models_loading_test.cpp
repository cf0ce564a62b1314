#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/download/hub_test.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::HubAnswer;
using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

using test_support::parakeet::kMark;

using test_support::captureStderr;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ParakeetScript helloScript(int blank) {
  ParakeetScript script(blank);
  script.on(1, {10, 0.9f, 1}).on(2, {11, 0.7f, 1});
  return script;
}

TokenVocabulary helloVocabulary() { return {{10, kMark + "hello"}, {11, kMark + "world"}}; }


// A fixture hub serving synthetic Parakeet bundles, and a models root under
// a private data home.
class ParakeetInstall : public testing::Test {
 protected:
  // Serves the set's bundles and vocabulary as the version's repository.
  void serve(const SyntheticParakeetModels& models) {
    const fs::path folder = models.install(base_.path() / "served");
    hub_.addFolder(repository(models.layout().version).remotePath(), folder);
  }
  fs::path folderOf(AsrModelVersion version) const { return root_ / repository(version).folderName(); }
  // Requests that transferred repository files (listings and resolves).
  std::size_t hubTraffic() const { return hub_.requests().size(); }

  test_support::TemporaryDirectory base_;
  test_support::FixtureHub hub_;
  test_support::FixtureHubEnvironment environment_{hub_, base_.path()};
  fs::path root_ = base_.path() / "Kestrelvox" / "Models";
};

TEST_F(ParakeetInstall, InstallsFromTheHubWithProgressThenLoadsAndTranscribes) {
  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  serve(models);
  const fs::path target = folderOf(AsrModelVersion::v3);
  EXPECT_FALSE(AsrModels::modelsExist(target, AsrModelVersion::v3));

  ProgressReports reports;
  EXPECT_EQ(AsrModels::download(target, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, reports.handler()),
            target);
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3));
  ASSERT_FALSE(reports.list.empty());
  EXPECT_DOUBLE_EQ(reports.list.back().fractionCompleted, 1.0);
  for (const DownloadProgress& progress : reports.list) {
    EXPECT_GE(progress.fractionCompleted, 0.0);
    EXPECT_LE(progress.fractionCompleted, 1.0);
  }

  // A complete set: nothing is fetched and the handler stays silent.
  hub_.clearRequests();
  ProgressReports again;
  EXPECT_EQ(
      AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, again.handler()),
      target);
  EXPECT_EQ(hubTraffic(), 0u);
  EXPECT_TRUE(again.list.empty());

  const AsrModels loaded = AsrModels::load(target);
  EXPECT_EQ(loaded.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(loaded.preprocessor.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
  ASSERT_TRUE(loaded.encoder.has_value());
  EXPECT_EQ(loaded.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(loaded.vocabulary, helloVocabulary());
  EXPECT_EQ(hubTraffic(), 0u);

  AsrManager manager(ASRConfig::defaultConfig(), loaded);
  TdtDecoderState state = TdtDecoderState::make(2);
  const std::vector<float> audio = audioForFrameCodes({0, 1, 0, 2}, 8000);
  EXPECT_EQ(manager.transcribeWithState(audio, state).text, "hello world");
}

TEST_F(ParakeetInstall, ComputeUnitsPerBundleAndAFolderOfAnotherName) {
  HFClient::setOfflineMode(true);
  SyntheticParakeetModels v3(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  v3.install(root_);
  ml::ModelConfiguration all;
  all.computeUnits = ml::ComputeUnits::all;
  // Only the parent of the folder counts: the set is found beside it.
  const AsrModels loaded = AsrModels::load(root_ / "elsewhere", all, AsrModelVersion::v3,
                                           ParakeetEncoderPrecision::int8, ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(loaded.preprocessor.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(loaded.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
  EXPECT_EQ(loaded.decoder.configuration().computeUnits, ml::ComputeUnits::all);
  EXPECT_EQ(loaded.joint.configuration().computeUnits, ml::ComputeUnits::all);
  EXPECT_EQ(loaded.configuration.computeUnits, ml::ComputeUnits::all);

  // The fused set runs its preprocessor on the configuration's units, has no
  // encoder, and without any CTC head still loads.
  SyntheticParakeetModels fused(AsrModelVersion::tdtCtc110m, helloScript(1024), helloVocabulary());
  fused.install(root_);
  std::optional<AsrModels> small;
  const std::string err = captureStderr([&] {
    small = AsrModels::load(folderOf(AsrModelVersion::tdtCtc110m), all, AsrModelVersion::tdtCtc110m,
                            ParakeetEncoderPrecision::int8, ml::ComputeUnits::cpuAndGPU);
  });
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->preprocessor.configuration().computeUnits, ml::ComputeUnits::all);
  EXPECT_FALSE(small->encoder.has_value());
  EXPECT_FALSE(small->ctcHead.has_value());
  EXPECT_TRUE(contains(err, "CTC head model not available: ")) << err;
  EXPECT_EQ(hubTraffic(), 0u);
}

TEST_F(ParakeetInstall, CancellationDuringTheCtcHeadFetchEndsTheLoad) {
  SyntheticParakeetModels fused(AsrModelVersion::tdtCtc110m, helloScript(1024), helloVocabulary());
  fused.install(root_);
  std::stop_source stop;
  // Every request for the CTC head repository cancels the load, then fails.
  const std::string listing = "/api/models/" + Repo::parakeetCtc110m.remotePath() + "/tree/main";
  for (const std::string& path : {listing, listing + "/"}) {
    hub_.handle(path, [&stop](const test_support::HubRequest&) {
      stop.request_stop();
      return HubAnswer::with(503, "busy");
    });
  }
  std::exception_ptr error;
  try {
    AsrModels::load(folderOf(AsrModelVersion::tdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m,
                    ParakeetEncoderPrecision::int8, std::nullopt, {}, stop.get_token());
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(stop.stop_requested());
  ASSERT_TRUE(error) << "the load went on without its CTC head";
  EXPECT_TRUE(isCancellation(error));
}

TEST_F(ParakeetInstall, ACorruptBundleIsDownloadedAgainOnce) {
  SyntheticParakeetModels models(AsrModelVersion::v2, helloScript(1024), helloVocabulary());
  serve(models);
  const fs::path folder = models.install(root_);
  fs::remove(folder / "Decoder.mlmodelc" / "coremldata.bin");

  const AsrModels loaded = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
  EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(loaded.version, AsrModelVersion::v2);
  EXPECT_GT(hubTraffic(), 0u);
}

TEST_F(ParakeetInstall, ABundleThisPlatformCannotRunKeepsTheCache) {
  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  serve(models);
  const fs::path folder = models.install(root_);
  models.decoderProgram().failLoads(ml::ModelLoadError::Kind::unsupported);
  try {
    AsrModels::load(folder);
    ADD_FAILURE() << "loaded";
  } catch (const ml::ModelLoadError& error) {
    EXPECT_EQ(error.kind(), ml::ModelLoadError::Kind::unsupported);
  }
  EXPECT_EQ(hubTraffic(), 0u);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

TEST_F(ParakeetInstall, VocabularyMissingAfterTheBundlesIsFetchedButNeverFromAnErrorPage) {
  std::string vocabularyPath(1, '/');
  vocabularyPath += Repo::parakeetJa.remotePath();
  vocabularyPath += "/resolve/main/vocab.json";
  struct Case {
    HubAnswer answer;
    bool installed;
  } cases[] = {
      {HubAnswer::with(200, R"(["<unk>", "a", "b"])"), true},
      {HubAnswer::with(200, R"({"error": "Entry not found"})"), false},
  };
  for (Case& c : cases) {
    test_support::TemporaryDirectory root;
    SyntheticParakeetModels models(AsrModelVersion::tdtJa, helloScript(3072), helloVocabulary());
    const fs::path folder = models.install(root.path());
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::tdtJa));
    hub_.script(vocabularyPath, {c.answer});
    if (c.installed) {
      EXPECT_EQ(AsrModels::download(folder, false, AsrModelVersion::tdtJa), folder);
      EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::tdtJa).at(2), "b");
    } else {
      EXPECT_ANY_THROW(AsrModels::download(folder, false, AsrModelVersion::tdtJa)) << c.answer.body;
      EXPECT_FALSE(fs::exists(folder / "vocab.json")) << c.answer.body;
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4) << "no leftovers";
    }
    EXPECT_EQ(hub_.requestsTo(vocabularyPath).size(), 1u);
    hub_.clearRequests();
  }
}

TEST_F(ParakeetInstall, ForceReplacesOnlyTheRepositoryFolder) {
  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  serve(models);
  const fs::path repoFolder = folderOf(AsrModelVersion::v3);
  models.install(root_);
  test_support::writeTextFile(repoFolder / "stale.txt", "left from an older install");
  test_support::writeTextFile(root_ / "other-model" / "weights.bin", "another repository");

  // Passing the models root itself: the set lives in its sibling folder, and
  // the root with the other repositories survives.
  const fs::path sibling = root_.parent_path() / repository(AsrModelVersion::v3).folderName();
  EXPECT_EQ(AsrModels::download(root_, true), root_);
  EXPECT_TRUE(fs::exists(root_ / "other-model" / "weights.bin"));
  EXPECT_TRUE(AsrModels::modelsExist(sibling, AsrModelVersion::v3));

  // Passing the repository folder: it is fetched afresh.
  hub_.clearRequests();
  EXPECT_EQ(AsrModels::download(repoFolder, true), repoFolder);
  EXPECT_FALSE(fs::exists(repoFolder / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(repoFolder, AsrModelVersion::v3));
  EXPECT_GT(hubTraffic(), 0u);
  EXPECT_TRUE(fs::exists(root_ / "other-model" / "weights.bin"));
}

TEST_F(ParakeetInstall, PresenceCheck) {
  SyntheticParakeetModels v3(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  const fs::path folder = v3.install(root_);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
  EXPECT_TRUE(AsrModels::modelsExist(root_ / "anything"));  // no version in the path: v3
  EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  EXPECT_FALSE(AsrModels::modelsExist(root_ / "PARAKEET-TDT-CTC-110M"));

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::function<void()> repair;
  } cases[] = {
      {"half-written bundle", [&] { test_support::writeTextFile(folder / "Decoder.mlmodelc" / "weights.bin.partial", "12"); },
       [&] { fs::remove(folder / "Decoder.mlmodelc" / "weights.bin.partial"); }},
      {"bundle without its data file",
       [&] { fs::rename(folder / "Encoder.mlmodelc" / "coremldata.bin", folder / "c"); },
       [&] { fs::rename(folder / "c", folder / "Encoder.mlmodelc" / "coremldata.bin"); }},
      {"no vocabulary", [&] { fs::rename(folder / "parakeet_vocab.json", folder / "v"); },
       [&] { fs::rename(folder / "v", folder / "parakeet_vocab.json"); }},
  };
  for (const Case& c : cases) {
    c.damage();
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3)) << c.what;
    c.repair();
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3)) << c.what;
  }

  SyntheticParakeetModels fused(AsrModelVersion::tdtCtc110m, helloScript(1024), helloVocabulary());
  fused.install(root_);
  EXPECT_TRUE(AsrModels::modelsExist(root_ / "PARAKEET-TDT-CTC-110M"));
  EXPECT_TRUE(AsrModels::modelsExist(folderOf(AsrModelVersion::tdtCtc110m) / ""));
}

TEST_F(ParakeetInstall, ValidationLoadsEveryBundleOfTheDefaultFolder) {
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(8192), helloVocabulary());
  models.install(root_);
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
  models.jointProgram().failLoads(ml::ModelLoadError::Kind::corruptBundle);
  bool valid = true;
  const std::string err = captureStderr([&] { valid = AsrModels::isModelValid(AsrModelVersion::v3); });
  EXPECT_FALSE(valid);
  EXPECT_TRUE(contains(err, "Model validation failed: Joint - ")) << err;
}

TEST_F(ParakeetInstall, VocabularyFormats) {
  const fs::path folder = folderOf(AsrModelVersion::v2);
  struct Case {
    std::string json;
    TokenVocabulary table;
    std::string error;  // empty: loads
  } cases[] = {
      {R"(["a", "b"])", {{0, "a"}, {1, "b"}}, ""},
      {R"({"0": "a", "x": "b", "2": "c"})", {{0, "a"}, {2, "c"}}, ""},
      {"[]", {}, ""},
      {"{}", {}, ""},
      {R"({"0": 5})", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
      {R"(["a", 1])", {}, "Failed to load ASR models: Vocabulary file has unexpected format"},
      {R"(["a", "b")", {}, "Failed to load ASR models: Vocabulary parsing failed"},
      {"42", {}, "Failed to load ASR models: Vocabulary parsing failed"},
      {"", {}, "Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const Case& c : cases) {
    test_support::writeTextFile(folder / "parakeet_vocab.json", c.json);
    if (c.error.empty()) {
      EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v2), c.table) << c.json;
      continue;
    }
    std::string err;
    try {
      err = captureStderr([&] { AsrModels::loadVocabulary(folder, AsrModelVersion::v2); });
      ADD_FAILURE() << c.json;
    } catch (const AsrModelsError& error) {
      err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(error.what(), c.error) << c.json;
      EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
      EXPECT_EQ(contains(err, "Failed to load or parse vocabulary file at "), contains(c.error, "parsing")) << err;
    }
  }
  fs::remove(folder / "parakeet_vocab.json");
  try {
    captureStderr([&] { AsrModels::loadVocabulary(folder, AsrModelVersion::v2); });
  } catch (const AsrModelsError& error) {
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
  }
}

}  // namespace
}  // namespace kestrelvox
