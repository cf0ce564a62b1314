#include "kestrelvox/asr/sense_voice/sense_voice_models.h"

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

constexpr SenseVoiceEncoderPrecision kAll[] = {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8,
                                               SenseVoiceEncoderPrecision::fp32};

std::vector<ml::Model> inLoadOrder(const SenseVoiceModels& models) {
  EXPECT_EQ(models.vocabulary.size(), 3u);
  return {models.preprocessor, models.encoder};
}

RecordFamily senseVoiceFamily(SenseVoiceEncoderPrecision precision) {
  std::string encoder = "SenseVoiceSmall";
  if (precision == SenseVoiceEncoderPrecision::int8) encoder += "_int8";
  if (precision == SenseVoiceEncoderPrecision::fp32) encoder += "_fp32";
  return {
      .label = "SenseVoice " + std::string(toString(precision)),
      .repo = Repo::senseVoiceSmall,
      .bundles = {{"SenseVoicePreprocessor", ml::ComputeUnits::cpuOnly},
                  {encoder, precision == SenseVoiceEncoderPrecision::fp32 ? ml::ComputeUnits::all
                                                                          : ml::ComputeUnits::cpuAndNeuralEngine}},
      .files = {{"vocab.json", test_support::records::kFixtureVocabulary}},
      .notFoundPrefix = "SenseVoice model not found: ",
      .download = [precision](bool force) { return SenseVoiceModels::download(precision, force); },
      .modelsExist = [precision](const fs::path& folder) { return SenseVoiceModels::modelsExist(folder, precision); },
      .load = [precision](const fs::path& folder) { return inLoadOrder(SenseVoiceModels::load(folder, precision)); },
  };
}

TEST(SenseVoiceModels, ModelRecordOfEveryPrecision) {
  for (const SenseVoiceEncoderPrecision precision : kAll) {
    test_support::records::checkModelRecord(senseVoiceFamily(precision));
    test_support::records::checkLoadWithRecovery(senseVoiceFamily(precision), [precision] {
      return inLoadOrder(SenseVoiceModels::downloadAndLoad(precision));
    });
  }
}

TEST(SenseVoiceModels, Fp32EncoderJoinsAnFp16FolderAndKeepsTheSharedFiles) {
  ModelRecordEnvironment environment;
  const fs::path folder = environment.folderOf(Repo::senseVoiceSmall);
  environment.write(senseVoiceFamily(SenseVoiceEncoderPrecision::fp16), folder);
  EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));
  test_support::writeTextFile(folder / "SenseVoicePreprocessor.mlmodelc" / "local-marker", "kept");

  environment.serve(senseVoiceFamily(SenseVoiceEncoderPrecision::fp32));
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32), folder);
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
  EXPECT_TRUE(fs::exists(folder / "SenseVoicePreprocessor.mlmodelc" / "local-marker"));
  // The vocabulary the first download left matches the listing: not fetched again.
  for (const auto& request : environment.hub().requests()) EXPECT_FALSE(request.path.ends_with("/vocab.json"));
}

TEST(SenseVoiceModels, Buckets) {
  const std::vector<std::pair<int, int>> cases = {{0, 128},     {300, 512},   {1024, 1024},
                                                  {1025, 1800}, {1800, 1800}, {2500, 1800}};
  for (const auto& [frames, bucket] : cases) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
}

TEST(SenseVoiceModels, PrecisionRawValues) {
  for (const SenseVoiceEncoderPrecision precision : kAll) {
    EXPECT_EQ(senseVoiceEncoderPrecisionFromString(toString(precision)), precision);
  }
  EXPECT_EQ(senseVoiceEncoderPrecisionFromString("fp32"), SenseVoiceEncoderPrecision::fp32);
  EXPECT_EQ(senseVoiceEncoderPrecisionFromString("int4"), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
