#include "kestrelvox/asr/paraformer/paraformer_models.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support/base/text_file.h"
#include "test_support/model_records/model_record_kit.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::records::ModelRecordEnvironment;
using test_support::records::RecordFamily;

std::vector<ml::Model> inLoadOrder(const ParaformerModels& models) {
  EXPECT_EQ(models.vocabulary.size(), 3u);
  return {models.preprocessor, models.encoder, models.cifAlphas, models.decoder};
}

RecordFamily paraformerFamily(ParaformerPrecision precision) {
  const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8" : "";
  const std::string other = precision == ParaformerPrecision::int8 ? "" : "_int8";
  constexpr auto accelerated = ml::ComputeUnits::cpuAndNeuralEngine;
  return {
      .label = "Paraformer " + std::string(toString(precision)),
      .repo = Repo::paraformerLargeZh,
      .bundles = {{"ParaformerPreprocessor", ml::ComputeUnits::cpuOnly},
                  {"ParaformerEncoder" + suffix, accelerated},
                  {"ParaformerCifAlphas", accelerated},
                  {"ParaformerDecoder" + suffix, accelerated}},
      .files = {{"vocab.json", test_support::records::kFixtureVocabulary}},
      .notFoundPrefix = "Paraformer model not found: ",
      // The hub installs both precisions' models whatever the variant.
      .otherServedBundles = {"ParaformerEncoder" + other, "ParaformerDecoder" + other},
      .download = [precision](bool force) { return ParaformerModels::download(precision, force); },
      .modelsExist = [precision](const fs::path& folder) { return ParaformerModels::modelsExist(folder, precision); },
      .load = [precision](const fs::path& folder) { return inLoadOrder(ParaformerModels::load(folder, precision)); },
  };
}

TEST(ParaformerModels, ModelRecordOfEveryPrecision) {
  for (const ParaformerPrecision precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    test_support::records::checkModelRecord(paraformerFamily(precision));
    test_support::records::checkLoadWithRecovery(paraformerFamily(precision), [precision] {
      return inLoadOrder(ParaformerModels::downloadAndLoad(precision));
    });
  }
}

TEST(ParaformerModels, Int8DownloadIntoAnFp16FolderKeepsTheSharedFiles) {
  ModelRecordEnvironment environment;
  const fs::path folder = environment.folderOf(Repo::paraformerLargeZh);
  environment.write(paraformerFamily(ParaformerPrecision::fp16), folder);
  EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
  const std::vector<std::string> shared = {"ParaformerPreprocessor.mlmodelc", "ParaformerCifAlphas.mlmodelc"};
  for (const std::string& bundle : shared) test_support::writeTextFile(folder / bundle / "local-marker", "kept");

  environment.serve(paraformerFamily(ParaformerPrecision::int8));
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
  EXPECT_GT(environment.hubRequests(), 0u);
  EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
  EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
  for (const std::string& bundle : shared) EXPECT_TRUE(fs::exists(folder / bundle / "local-marker")) << bundle;
  // The vocabulary the first download left matches the listing: not fetched again.
  for (const auto& request : environment.hub().requests()) EXPECT_FALSE(request.path.ends_with("/vocab.json"));
}

TEST(ParaformerModels, EncoderBuckets) {
  const std::vector<std::pair<int, int>> cases = {{-5, 128},   {0, 128},     {128, 128},   {129, 256},
                                                  {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
  for (const auto& [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

TEST(ParaformerModels, PrecisionRawValues) {
  EXPECT_EQ(paraformerPrecisionFromString("fp16"), ParaformerPrecision::fp16);
  EXPECT_EQ(paraformerPrecisionFromString("int8"), ParaformerPrecision::int8);
  EXPECT_EQ(paraformerPrecisionFromString("fp32"), std::nullopt);
  EXPECT_EQ(paraformerPrecisionFromString("INT8"), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
