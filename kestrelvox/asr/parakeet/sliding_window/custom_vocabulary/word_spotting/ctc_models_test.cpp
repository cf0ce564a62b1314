#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/vocabulary_with_ctc_models.h"
#include "kestrelvox/asr/shared/asr_models_error.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/synthetic_ctc.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::captureStderr;
using test_support::ctc::CtcScript;
using test_support::ctc::SyntheticCtcModels;

const std::string kPieceMark = "\xE2\x96\x81";

// "vellora" and "orvane" spelled by two pieces each; 5 is the blank.
std::map<std::int64_t, std::string> kitPieces() {
  return {{0, kPieceMark + "vel"}, {1, "lora"}, {2, kPieceMark + "or"}, {3, "vane"}, {4, "<unk>"}};
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

bool errorContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t errorOccurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A fixture hub and a private data home; the kit's models are registered.
class CtcModelsInstall : public testing::Test {
 protected:
  void serve(CtcModelVariant variant = CtcModelVariant::ctc110m) {
    hub_.addFolder(repo(variant).remotePath(), kit_.install(base_.path() / "served", variant));
  }
  std::size_t hubTraffic() const { return hub_.requests().size(); }

  test_support::TemporaryDirectory base_;
  test_support::FixtureHub hub_;
  test_support::FixtureHubEnvironment environment_{hub_, base_.path()};
  fs::path root_ = base_.path() / "Kestrelvox" / "Models";
  SyntheticCtcModels kit_{CtcScript(6), kitPieces()};
};

TEST_F(CtcModelsInstall, DownloadFetchesOnceIntoTheDefaultFolderAndLoads) {
  serve();
  const fs::path folder = root_ / "parakeet-ctc-110m-coreml";
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), folder);
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m), folder);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_GT(hubTraffic(), 0u);
  // Each bundle was loaded once to prove it usable.
  EXPECT_EQ(kit_.melProgram().loadCount(), 2);  // the kit's own copy and the check
  EXPECT_EQ(kit_.encoderProgram().loadCount(), 2);

  // Complete: no hub, no model load.
  hub_.clearRequests();
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
  EXPECT_EQ(hubTraffic(), 0u);
  EXPECT_EQ(kit_.melProgram().loadCount(), 2);

  const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
  EXPECT_EQ(hubTraffic(), 0u);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  const auto pieces = kitPieces();
  EXPECT_EQ(models.vocabulary, CtcVocabulary(pieces.begin(), pieces.end()));
  EXPECT_EQ(models.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.encoder.configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.melSpectrogram.bundlePath(), folder / "MelSpectrogram.mlmodelc");
  EXPECT_EQ(models.encoder.bundlePath(), folder / "AudioEncoder.mlmodelc");
}

TEST_F(CtcModelsInstall, ForceRemovesTheFolderFirst) {
  serve(CtcModelVariant::ctc06b);
  const fs::path folder = root_ / "parakeet-ctc-0.6b-coreml";
  // Nothing there yet: nothing to remove, everything fetched.
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc06b, true), folder);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  writeText(folder / "stale.txt", "left from an older install");
  hub_.clearRequests();
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc06b, true), folder);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_GT(hubTraffic(), 0u);
}

TEST_F(CtcModelsInstall, BundlesWithoutTheVocabularyDownloadButDoNotLoad) {
  const fs::path folder = kit_.install(root_, CtcModelVariant::ctc110m);
  fs::remove(folder / "vocab.json");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
  // The hub looks for bundles only: nothing is fetched, and that is success.
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
  EXPECT_EQ(hubTraffic(), 0u);
  EXPECT_FALSE(fs::exists(folder / "vocab.json"));
  try {
    CtcModels::load(folder, CtcModelVariant::ctc110m);
    ADD_FAILURE() << "loaded without a vocabulary";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.what(), "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
  }
}

TEST_F(CtcModelsInstall, AFolderOfAnotherNameTakesTheBundlesFromItsSibling) {
  kit_.install(root_, CtcModelVariant::ctc110m);
  const fs::path custom = root_ / "my-vocabulary";
  writeText(custom / "vocab.json", R"({"3": "custom"})");
  const CtcModels models = CtcModels::load(custom, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.vocabulary, (CtcVocabulary{{3, "custom"}}));
  EXPECT_EQ(models.encoder.bundlePath(), root_ / "parakeet-ctc-110m-coreml" / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(fs::exists(custom / "AudioEncoder.mlmodelc"));
  EXPECT_EQ(hubTraffic(), 0u);
}

TEST_F(CtcModelsInstall, OfflineWithABundleMissingPurgesNothing) {
  const fs::path folder = kit_.install(root_, CtcModelVariant::ctc110m);
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  HFClient::setOfflineMode(true);
  std::string err;
  try {
    err = captureStderr([&] { CtcModels::load(folder, CtcModelVariant::ctc110m); });
    ADD_FAILURE() << "loaded offline with a bundle missing";
  } catch (const DownloadError&) {
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(errorContains(err, "Offline mode: load failed and re-download blocked. ")) << err;
  EXPECT_TRUE(fs::exists(folder / "MelSpectrogram.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  EXPECT_EQ(hubTraffic(), 0u);
}

TEST_F(CtcModelsInstall, ACorruptBundleIsMendedOnceFromTheHub) {
  serve();
  const fs::path folder = kit_.install(root_, CtcModelVariant::ctc110m);
  fs::remove(folder / "AudioEncoder.mlmodelc" / "coremldata.bin");
  writeText(folder / "left-over.txt", "not the hub's: the repair leaves it alone");
  std::optional<CtcModels> models;
  const std::string err = captureStderr([&] { models = CtcModels::load(folder, CtcModelVariant::ctc110m); });
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(errorOccurrences(err, "First load failed: "), 1u) << err;
  EXPECT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder / "left-over.txt")) << "only the files the listing names are fetched again";
  EXPECT_EQ(models->vocabulary.size(), kitPieces().size());
}

TEST_F(CtcModelsInstall, LoadDirect) {
  const fs::path folder = kit_.install(base_.path() / "elsewhere", CtcModelVariant::ctc06b);
  const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.vocabulary.size(), kitPieces().size());
  EXPECT_EQ(hubTraffic(), 0u);

  // A bundle no backend here can run: its own error, not the compiler's.
  kit_.encoderProgram().failLoads(ml::ModelLoadError::Kind::unsupported, "no backend runs this encoder");
  try {
    CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    ADD_FAILURE() << "loaded an encoder no backend runs";
  } catch (const ml::ModelLoadError& error) {
    EXPECT_EQ(error.kind(), ml::ModelLoadError::Kind::unsupported);
    EXPECT_STREQ(error.what(), "no backend runs this encoder");
  }
  kit_.encoderProgram().failLoads(std::nullopt);

  // A package where the compiled bundle should be: compiled, then loaded.
  test_support::ml::ScopedModelRegistration compiled(
      "ctc-models-test-compiled", std::make_shared<test_support::ml::ProgrammaticModel>(ml::ModelDescription{}, nullptr));
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  test_support::ml::writePackage(folder, "AudioEncoder.mlmodelc", "ctc-models-test-compiled");
  const CtcModels fromPackage = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  EXPECT_NE(fromPackage.encoder.bundlePath().parent_path(), folder);
  fs::remove_all(fromPackage.encoder.bundlePath().parent_path());

  // No encoder at all: named, after the mel model was loaded.
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  const int melLoads = kit_.melProgram().loadCount();
  try {
    CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    ADD_FAILURE() << "loaded without an encoder";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(error.what(), "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
  }
  EXPECT_EQ(kit_.melProgram().loadCount(), melLoads + 1);
}

TEST_F(CtcModelsInstall, VocabularyKeysAndShapes) {
  const fs::path folder = kit_.install(root_, CtcModelVariant::ctc110m);
  struct Case {
    std::string json;
    CtcVocabulary expected;
  } cases[] = {
      {R"({"+7": "a", "seven": "b", "7 7": "c", " 8": "d", "-3": "e", "+-4": "f", "9223372036854775808": "g"})",
       {{7, "a"}, {-3, "e"}}},
      {R"({"07": "x", "9223372036854775807": "max"})", {{7, "x"}, {9223372036854775807, "max"}}},
      {R"(["a", "b"])", {}},
      {R"({"1": "a", "2": 3})", {}},
      {R"("a")", {}},
  };
  for (const Case& c : cases) {
    writeText(folder / "vocab.json", c.json);
    EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary, c.expected) << c.json;
  }
  writeText(folder / "vocab.json", R"({"1": "a")");
  EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), nlohmann::json::parse_error);
}

TEST_F(CtcModelsInstall, PresenceCheck) {
  const fs::path folder = root_ / "parakeet-ctc-110m-coreml";
  fs::create_directories(folder / "MelSpectrogram.mlmodelc");
  fs::create_directories(folder / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
  writeText(folder / "vocab.json", "{}");
  EXPECT_TRUE(CtcModels::modelsExist(folder));  // empty bundles, no tokenizer
  fs::remove(folder / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
}

TEST(CtcModelVariant, RawValuesAndNames) {
  EXPECT_EQ(allCtcModelVariants(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  for (const CtcModelVariant variant : allCtcModelVariants()) {
    EXPECT_EQ(ctcModelVariantFromRawValue(toString(variant)), variant);
  }
  for (const char* raw : {"CTC110M", "Ctc06b", "ctc110m ", ""}) EXPECT_EQ(ctcModelVariantFromRawValue(raw), std::nullopt);
  EXPECT_EQ(repo(CtcModelVariant::ctc110m).remotePath(), "Kestrelworks/parakeet-ctc-110m-coreml");
  EXPECT_EQ(repo(CtcModelVariant::ctc06b).folderName(), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
}

TEST_F(CtcModelsInstall, VocabularyWithCtcTokensFromTheHub) {
  serve();
  const fs::path file = base_.path() / "terms.json";
  writeText(file, R"({"minTermLength": 4, "terms": [
      {"text": "Vellora", "tokenIds": [1, 2], "ctcTokenIds": [99], "weight": 2, "aliases": ["vela"]},
      {"text": "orvane", "minSimilarity": 0.6}]})");
  const VocabularyWithCtcModels loaded = loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
  EXPECT_EQ(loaded.models.vocabulary.size(), kitPieces().size());
  EXPECT_EQ(loaded.vocab.minTermLength, 4);
  ASSERT_EQ(loaded.vocab.terms.size(), 2u);
  EXPECT_EQ(loaded.vocab.terms[0],
            CustomVocabularyTerm("Vellora", 2.0f, std::vector<std::string>{"vela"}, std::nullopt,
                                 std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(loaded.vocab.terms[1], CustomVocabularyTerm("orvane", std::nullopt, std::nullopt, std::nullopt,
                                                        std::vector<std::int64_t>{2, 3}, 0.6f));
  // Nothing is fetched twice.
  hub_.clearRequests();
  loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  EXPECT_EQ(hubTraffic(), 0u);
}

}  // namespace
}  // namespace kestrelvox
