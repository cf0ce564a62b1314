#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/diarizer/camp_plus_embedder.h"
#include "kestrelvox/diarizer/camp_plus_models.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_camp_plus.h"
#include "test_support/diarizer/tone_embedding.h"
#include "test_support/model_records/model_record_kit.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::audio::sine;
using test_support::diarizer::SyntheticCampPlus;
using test_support::diarizer::toneEmbedding;

TEST(CampPlusModels, ModelRecord) {
  test_support::records::checkModelRecord({
      .label = "CAM++",
      .repo = Repo::campPlus,
      .bundles = {{"CamPlusPreprocessor", ml::ComputeUnits::cpuOnly}, {"CamPlusPlus", ml::ComputeUnits::cpuAndGPU}},
      .files = {},
      .notFoundPrefix = "CAM++ model not found: ",
      .download = [](bool force) { return CampPlusModels::download(force); },
      .modelsExist = [](const fs::path& folder) { return CampPlusModels::modelsExist(folder); },
      .load =
          [](const fs::path& folder) {
            CampPlusModels models = CampPlusModels::load(folder);
            return std::vector<ml::Model>{models.preprocessor, models.model};
          },
  });
}

class CampPlusEmbedderTest : public testing::Test {
 protected:
  CampPlusEmbedderTest() : embedder_(CampPlusModels::load(synthetic_.install(folder_.path()))) {}

  static void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
  }

  test_support::TemporaryDirectory folder_;
  SyntheticCampPlus synthetic_;
  CampPlusEmbedder embedder_;
};

TEST_F(CampPlusEmbedderTest, OneToneMatchesItselfAndNotAnother) {
  const std::vector<float> low = sine(300, 16000, 16000);
  const std::vector<float> first = embedder_.embed(low);
  const std::vector<float> again = embedder_.embed(low);
  const std::vector<float> high = embedder_.embed(sine(700, 16000, 16000));

  ASSERT_EQ(first.size(), static_cast<std::size_t>(CampPlusEmbedder::embeddingDim));
  expectNear(first, toneEmbedding(300), 1e-6f);
  EXPECT_NEAR(CampPlusEmbedder::cosine(first, again), 1.0f, 1e-5f);
  EXPECT_LT(std::fabs(CampPlusEmbedder::cosine(first, high)), 0.3f);

  // The front end is given the samples scaled to 16-bit range.
  const auto calls = synthetic_.frontEnd().calls();
  ASSERT_FALSE(calls.empty());
  const std::vector<double>& waveform = calls.front().values.at("waveform");
  ASSERT_EQ(waveform.size(), low.size());
  for (std::size_t i = 0; i < low.size(); i += 97) EXPECT_DOUBLE_EQ(waveform[i], double(low[i]) * 32768.0) << i;
}

TEST_F(CampPlusEmbedderTest, EmbeddingValuesWhateverTheNetworkGives) {
  const std::vector<float> tone = sine(300, 16000, 8000);

  synthetic_.network().setFloat16Outputs(true);
  expectNear(embedder_.embed(tone), toneEmbedding(300), 2e-3f);
  synthetic_.network().setFloat16Outputs(false);

  synthetic_.setEmbedding(std::vector<float>{});
  EXPECT_TRUE(embedder_.embed(tone).empty());
  synthetic_.setEmbedding(std::vector<float>(192, 0.0f));
  EXPECT_EQ(embedder_.embed(tone), std::vector<float>(192, 0.0f));
  // Not compared with the expected 192 values: a short answer is normalised as it is.
  synthetic_.setEmbedding(std::vector<float>{3.0f, 4.0f});
  expectNear(embedder_.embed(tone), {0.6f, 0.8f}, 1e-6f);
}

// Normalised, one NaN made every value NaN and the embedding matched
// nothing: refused, naming the output.
TEST_F(CampPlusEmbedderTest, NonFiniteEmbeddingIsRefusedNamingTheOutput) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    synthetic_.setEmbedding(std::vector<float>{3.0f, 4.0f, bad});
    try {
      embedder_.embed(sine(300, 16000, 8000));
      ADD_FAILURE() << bad << ": no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.payload(), "CAM++ model output embedding holds a value that is not finite at index 2") << bad;
    }
  }
}

TEST_F(CampPlusEmbedderTest, MissingOutputsNameTheModel) {
  const std::vector<float> tone = sine(300, 16000, 8000);
  const std::vector<std::pair<test_support::ml::ProgrammaticModel*, std::string>> cases = {
      {&synthetic_.frontEnd(), "Model CamPlusPreprocessor.mlmodelc: the prediction did not produce output 'features'"},
      {&synthetic_.network(), "Model CamPlusPlus.mlmodelc: the prediction did not produce output 'embedding'"},
  };
  for (const auto& [model, message] : cases) {
    model->omitOutput(model == &synthetic_.frontEnd() ? "features" : "embedding");
    try {
      embedder_.embed(tone);
      ADD_FAILURE() << message;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(error.what(), message);
    }
    model->reset();
  }
}

TEST_F(CampPlusEmbedderTest, AFileIsEmbeddedFromItsResampledSamples) {
  const fs::path file = folder_ / "tone-48k.wav";
  test_support::audio::writeAudioFile(file, {sine(700, 48000, 48000)}, 48000, test_support::audio::FileKind::wavFloat);
  const std::vector<float> resampled = AudioConverter().resampleAudioFile(file);
  ASSERT_NEAR(static_cast<double>(resampled.size()), 16000.0, 1.0);

  const std::vector<float> fromFile = embedder_.embed(file);
  EXPECT_EQ(fromFile, embedder_.embed(resampled));
  expectNear(fromFile, toneEmbedding(700), 1e-6f);
  EXPECT_EQ(synthetic_.frontEnd().calls().front().values.at("waveform").size(), resampled.size());
}

TEST(CampPlusEmbedder, CosineOverTheCommonLength) {
  const std::vector<float> long192(192, 1.0f), short100(100, 1.0f);
  EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(long192, short100), 100.0f);
  EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(short100, long192), 100.0f);
  EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine({}, long192), 0.0f);
}

}  // namespace
}  // namespace kestrelvox
