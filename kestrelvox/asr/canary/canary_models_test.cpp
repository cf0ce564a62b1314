#include "kestrelvox/asr/canary/canary_models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "kestrelvox/asr/canary/canary_config.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/base/text_file.h"
#include "test_support/model_records/model_record_kit.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::records::ModelRecordEnvironment;
using test_support::records::RecordFamily;

RecordFamily canaryFamily(CanaryPrecision precision) {
  const ml::ComputeUnits encoderUnits =
      precision == CanaryPrecision::int8 ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
  const std::string suffix = precision == CanaryPrecision::int4 ? "Int4" : precision == CanaryPrecision::int8 ? "Int8" : "";
  return {
      .label = "Canary " + std::string(toString(precision)),
      .repo = Repo::canary1bV2,
      .bundles = {{"Preprocessor", ml::ComputeUnits::cpuOnly},
                  {"Encoder" + suffix, encoderUnits},
                  {"Decoder" + suffix, encoderUnits},
                  {"Projection", ml::ComputeUnits::cpuAndNeuralEngine}},
      .files = {{"vocab.json", test_support::records::kFixtureVocabulary}},
      .notFoundPrefix = "Canary model not found: ",
      .download = [precision](bool force) { return CanaryModels::download(precision, force); },
      .modelsExist = [precision](const fs::path& folder) { return CanaryModels::modelsExist(folder, precision); },
      .load =
          [precision](const fs::path& folder) {
            CanaryModels models = CanaryModels::load(folder, precision);
            EXPECT_EQ(*models.tokenizer.piece(1), "a");
            return std::vector<ml::Model>{models.preprocessor, models.encoder, models.decoder, models.projection};
          },
  };
}

TEST(CanaryModels, ModelRecordOfEveryPrecision) {
  for (const CanaryPrecision precision : allCanaryPrecisions) {
    test_support::records::checkModelRecord(canaryFamily(precision));
  }
}

TEST(CanaryModels, PrecisionsShareOneFolderButNotTheirFileSets) {
  ModelRecordEnvironment environment;
  const fs::path folder = environment.folderOf(Repo::canary1bV2);
  environment.write(canaryFamily(CanaryPrecision::int4), folder);
  EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
  EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
  EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));

  // The fp16 download fills the same folder and leaves the int4 set whole.
  environment.serve(canaryFamily(CanaryPrecision::fp16));
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder);
  EXPECT_GT(environment.hubRequests(), 0u);
  EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
  EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
}

TEST(CanaryModels, AMalformedVocabularyFailsWithTheTokenizerError) {
  ModelRecordEnvironment environment;
  const fs::path folder = environment.modelsRoot() / "canary";
  environment.write(canaryFamily(CanaryPrecision::int4), folder);
  test_support::writeTextFile(folder / "vocab.json", "[\"not\", \"an\", \"object\"]");
  EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::int4), ASRError);
  test_support::writeTextFile(folder / "vocab.json", "{ not json");
  EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::int4), nlohmann::json::parse_error);
}

TEST(CanaryModels, PrecisionRawValues) {
  for (const CanaryPrecision precision : allCanaryPrecisions) {
    EXPECT_EQ(canaryPrecisionFromString(toString(precision)), precision);
  }
  EXPECT_EQ(canaryPrecisionFromString("Int4"), std::nullopt);
  EXPECT_EQ(canaryPrecisionFromString("int16"), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
