#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_models.h"
#include "kestrelvox/diarizer/embedding_extractor.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"
#include "platform/ml/ml_error.h"

namespace kestrelvox {
namespace {

using test_support::diarizer::SyntheticDiarizer;
using FloatRows = std::vector<std::vector<float>>;

class EmbeddingExtractorTest : public testing::Test {
 protected:
  EmbeddingExtractorTest()
      : models_(DiarizerModels::load(kit_.install(folder_.path()) / "pyannote_segmentation.mlmodelc",
                                     folder_ / "wespeaker_v2.mlmodelc")),
        extractor_(models_.embeddingModel()) {}

  // Row `row` of the input `name` of the call'th prediction.
  std::vector<double> inputRow(std::size_t call, const std::string& name, std::size_t row) const {
    const std::vector<double> values = kit_.embedding().calls().at(call).values.at(name);
    const std::size_t length = values.size() / 3;
    return {values.begin() + static_cast<std::ptrdiff_t>(row * length),
            values.begin() + static_cast<std::ptrdiff_t>((row + 1) * length)};
  }

  test_support::TemporaryDirectory folder_;
  SyntheticDiarizer kit_;
  DiarizerModels models_;
  EmbeddingExtractor extractor_;
};

const std::vector<float> kZeros(256, 0.0f);

TEST_F(EmbeddingExtractorTest, OneEmbeddingPerMaskAndNoModelCallForTooLittleActivity) {
  const std::vector<float> tone = SyntheticDiarizer::recording({{500, 10.0}});
  EXPECT_TRUE(extractor_.getEmbeddings(tone, {}, 10.0f).empty());
  EXPECT_EQ(kit_.embedding().callCount(), 0);

  const std::vector<float> active(589, 1.0f);
  std::vector<float> little(589, 0.0f);
  little[3] = 9.0f;
  const FloatRows embeddings = extractor_.getEmbeddings(tone, {active, little, active}, 10.0f);
  EXPECT_EQ(embeddings, (FloatRows{SyntheticDiarizer::voiceEmbedding(500), kZeros, SyntheticDiarizer::voiceEmbedding(500)}));
  EXPECT_EQ(kit_.embedding().callCount(), 2);

  // With a threshold of 0 even an all-zero mask runs the model.
  kit_.embedding().reset();
  EXPECT_EQ(extractor_.getEmbeddings(tone, {std::vector<float>(589, 0.0f)}, 0.0f), FloatRows{kZeros});
  EXPECT_EQ(kit_.embedding().callCount(), 1);
}

TEST_F(EmbeddingExtractorTest, ShortAudioAndItsMaskRepeatInStep) {
  std::vector<float> audio(40000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  const std::vector<float> mask = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  extractor_.getEmbeddings(audio, {mask}, 1.0f);

  const std::vector<double> waveform = inputRow(0, "waveform", 0);
  ASSERT_EQ(waveform.size(), 160000u);
  for (std::size_t i = 0; i < waveform.size(); ++i) ASSERT_EQ(waveform[i], audio[i % 40000]) << i;
  // The audio covers 2.5 frames, rounded up to 3.
  EXPECT_EQ(inputRow(0, "mask", 0), (std::vector<double>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
  for (std::size_t row : {1u, 2u}) {
    EXPECT_EQ(inputRow(0, "waveform", row), std::vector<double>(160000, 0.0));
    EXPECT_EQ(inputRow(0, "mask", row), std::vector<double>(10, 0.0));
  }
}

TEST_F(EmbeddingExtractorTest, AFullWindowIsNotRepeated) {
  std::vector<float> audio(200000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 977) / 977.0f;
  const std::vector<float> mask = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const std::size_t length : {160000u, 200000u}) {
    kit_.embedding().reset();
    extractor_.getEmbeddings(std::span<const float>(audio).first(length), {mask}, 1.0f);
    const std::vector<double> row0 = inputRow(0, "waveform", 0);
    for (std::size_t i = 0; i < row0.size(); ++i) ASSERT_EQ(row0[i], audio[i]) << length << " " << i;
    EXPECT_EQ(inputRow(0, "mask", 0), std::vector<double>(mask.begin(), mask.end())) << length;
    // Audio past the window spills into the next row.
    const std::vector<double> row1 = inputRow(0, "waveform", 1);
    for (std::size_t i = 0; i < row1.size(); ++i) {
      ASSERT_EQ(row1[i], 160000 + i < length ? audio[160000 + i] : 0.0f) << length << " " << i;
    }
  }
}

TEST_F(EmbeddingExtractorTest, NoAudioStillRunsTheModelWithAnEmptyMask) {
  const std::vector<float> mask(589, 1.0f);
  EXPECT_EQ(extractor_.getEmbeddings({}, {mask, mask}, 10.0f), (FloatRows{kZeros, kZeros}));
  EXPECT_EQ(kit_.embedding().callCount(), 2);
  EXPECT_EQ(inputRow(1, "waveform", 0), std::vector<double>(160000, 0.0));
  EXPECT_EQ(inputRow(1, "mask", 0), std::vector<double>(589, 0.0));
}

TEST_F(EmbeddingExtractorTest, AnUnusableEmbeddingOutputGivesZerosAndOneWarning) {
  const std::vector<float> tone = SyntheticDiarizer::recording({{700, 10.0}});
  const std::vector<float> mask(589, 1.0f);
  const std::vector<float> expected = SyntheticDiarizer::voiceEmbedding(700);

  // Longer rows, padded rows and half floats still give the first 256 values.
  kit_.setEmbeddingLength(300);
  EXPECT_EQ(extractor_.getEmbeddings(tone, {mask}, 1.0f), FloatRows{expected});
  kit_.setEmbeddingLength(std::nullopt);
  kit_.embedding().setStridedOutputs(true);
  EXPECT_EQ(extractor_.getEmbeddings(tone, {mask}, 1.0f), FloatRows{expected});
  kit_.embedding().setFloat16Outputs(true);
  const FloatRows half = extractor_.getEmbeddings(tone, {mask}, 1.0f);
  ASSERT_EQ(half.size(), 1u);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(half[0][i], expected[i], 1e-3f) << i;
  kit_.embedding().setFloat16Outputs(false);
  kit_.embedding().setStridedOutputs(false);

  const auto warnings = [](const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("[WARN]"); at != std::string::npos; at = log.find("[WARN]", at + 1)) ++count;
    return count;
  };
  kit_.setEmbeddingLength(255);
  FloatRows embeddings;
  const std::string log = test_support::captureLog([&] { embeddings = extractor_.getEmbeddings(tone, {mask, mask}, 1.0f); });
  EXPECT_EQ(embeddings, (FloatRows{kZeros, kZeros}));
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "no usable \"embedding\"")) << log;
  EXPECT_EQ(warnings(log), 1u) << log;
  kit_.setEmbeddingLength(std::nullopt);

  // A model that leaves the output out fails in the runtime, which names it.
  kit_.embedding().omitOutput("embedding");
  try {
    extractor_.getEmbeddings(tone, {mask, mask}, 1.0f);
    ADD_FAILURE() << "no error";
  } catch (const platform::ml::MLError& error) {
    EXPECT_STREQ(error.what(), "Model wespeaker_v2.mlmodelc: the prediction did not produce output 'embedding'");
  }
}

TEST_F(EmbeddingExtractorTest, AMaskOfAnotherLengthIsRefusedBeforeAnyPrediction) {
  const std::vector<float> tone = SyntheticDiarizer::recording({{300, 10.0}});
  for (const std::size_t length : {588u, 590u}) {
    try {
      extractor_.getEmbeddings(tone, {std::vector<float>(589, 1.0f), std::vector<float>(length, 1.0f)}, 1.0f);
      ADD_FAILURE() << length;
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
      EXPECT_NE(error.message().find(std::to_string(length)), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(kit_.embedding().callCount(), 0);
}

TEST_F(EmbeddingExtractorTest, APredictionFailureEndsTheCall) {
  kit_.embedding().failOnCall(2);
  const std::vector<float> mask(589, 1.0f);
  EXPECT_THROW(extractor_.getEmbeddings(SyntheticDiarizer::recording({{300, 10.0}}), {mask, mask, mask}, 1.0f),
               platform::ml::MLError);
}

}  // namespace
}  // namespace kestrelvox
