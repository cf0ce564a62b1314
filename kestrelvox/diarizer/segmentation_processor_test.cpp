#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_models.h"
#include "kestrelvox/diarizer/segmentation_processor.h"
#include "kestrelvox/shared/ml/diarizer_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_diarizer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::diarizer::SyntheticDiarizer;

class SegmentationProcessorTest : public testing::Test {
 protected:
  SegmentationProcessorTest()
      : models_(DiarizerModels::load(kit_.install(folder_.path()) / "pyannote_segmentation.mlmodelc",
                                     folder_ / "wespeaker_v2.mlmodelc")) {}

  SegmentationResult segments(const std::vector<float>& audio) {
    return processor_.getSegments(audio, models_.segmentationModel(), 160000).segments;
  }

  test_support::TemporaryDirectory folder_;
  SyntheticDiarizer kit_;
  DiarizerModels models_;
  SegmentationProcessor processor_;
};

// Frames [first, last) of the window.
std::vector<SpeakerActivity> frames(const SegmentationResult& result, std::size_t first, std::size_t last) {
  return {result.at(0).begin() + static_cast<std::ptrdiff_t>(first),
          result.at(0).begin() + static_cast<std::ptrdiff_t>(last)};
}

TEST_F(SegmentationProcessorTest, AShortSliceIsPaddedWithSilence) {
  const std::vector<float> half = SyntheticDiarizer::recording({{300, 5.0}});
  ASSERT_EQ(half.size(), 80000u);
  const SegmentationResult result = segments(half);
  ASSERT_EQ(result.size(), 1u);
  ASSERT_EQ(result[0].size(), 589u);

  const std::vector<double> seen = kit_.segmentation().calls().at(0).values.at("audio");
  ASSERT_EQ(seen.size(), 160000u);
  for (std::size_t i = 0; i < 80000; i += 331) EXPECT_FLOAT_EQ(static_cast<float>(seen[i]), half[i]) << i;
  for (std::size_t i = 80000; i < 160000; ++i) ASSERT_EQ(seen[i], 0.0) << i;
  // The tone is local speaker 0 while it lasts; the silent half has nobody.
  for (const SpeakerActivity& frame : frames(result, 0, 290)) EXPECT_EQ(frame, (SpeakerActivity{1, 0, 0}));
  for (const SpeakerActivity& frame : frames(result, 300, 589)) EXPECT_EQ(frame, (SpeakerActivity{0, 0, 0}));
}

TEST_F(SegmentationProcessorTest, ALongSliceIsCutToTheChunk) {
  const std::vector<float> long_ = SyntheticDiarizer::recording({{300, 10.0}, {500, 2.5}});
  segments(long_);
  const std::vector<double> seen = kit_.segmentation().calls().at(0).values.at("audio");
  ASSERT_EQ(seen.size(), 160000u);
  EXPECT_FLOAT_EQ(static_cast<float>(seen.back()), long_[159999]);
}

TEST_F(SegmentationProcessorTest, OutputLayoutsOfTheSameScoresReadAlike) {
  const std::vector<float> voices = SyntheticDiarizer::recording({{300, 3.0}, {500, 4.0}, {700, 3.0}});
  const SegmentationResult plain = segments(voices);
  EXPECT_EQ(plain[0][100], (SpeakerActivity{1, 0, 0}));
  EXPECT_EQ(plain[0][300], (SpeakerActivity{0, 1, 0}));
  EXPECT_EQ(plain[0][550], (SpeakerActivity{0, 0, 1}));
  kit_.segmentation().setStridedOutputs(true);
  EXPECT_EQ(segments(voices), plain);
  kit_.segmentation().setFloat16Outputs(true);
  EXPECT_EQ(segments(voices), plain);
}

TEST_F(SegmentationProcessorTest, BestClassExpandsThroughThePowersetTable) {
  const struct {
    std::vector<float> scores;
    SpeakerActivity expected;
  } cases[] = {
      {{0.1f, 0.2f, 0.0f, 0.0f, 0.3f, 0.9f, 0.2f}, {1, 0, 1}},
      {{0.7f, 0.1f, 0.7f, 0.0f, 0.0f, 0.0f, 0.0f}, {0, 0, 0}},  // a tie: the first class wins
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f}, {0, 1, 1}},
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.8f, 0.0f, 0.0f}, {1, 1, 0}},
      {{0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0.0f, 0.0f}, {0, 0, 1}},
      {{-1.0f, -2.0f, -0.5f, -3.0f, -4.0f, -5.0f, -6.0f}, {0, 1, 0}},
  };
  std::vector<float> all;
  std::vector<SpeakerActivity> expected;
  for (const auto& test : cases) {
    all.insert(all.end(), test.scores.begin(), test.scores.end());
    expected.push_back(test.expected);
  }
  kit_.setScores(all);
  const SegmentationResult result = segments({});
  EXPECT_EQ(result, SegmentationResult{expected});
  EXPECT_EQ(SegmentationProcessor::powersetConversionFallback(all, static_cast<std::int64_t>(expected.size())), result);
}

TEST_F(SegmentationProcessorTest, AnOutputItCannotReadIsRefused) {
  kit_.segmentation().omitOutput("segments");
  try {
    segments({});
    ADD_FAILURE() << "no segments output";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model pyannote_segmentation.mlmodelc: the prediction did not produce output 'segments'");
  }
  kit_.segmentation().reset();

  // A class beyond 6 has no row in the powerset table.
  for (const ml::Shape& shape : {ml::Shape{1, 589, 8}, ml::Shape{1, 589, 6}, ml::Shape{589, 7}, ml::Shape{2, 589, 7}}) {
    kit_.setSegmentsShape(shape);
    try {
      segments({});
      ADD_FAILURE() << ml::formatShape(shape);
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
      EXPECT_NE(error.message().find(ml::formatShape(shape)), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace kestrelvox
