#include "kestrelvox/asr/shared/bucketed_features.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace bucketed_features_test {

namespace ml = platform::ml;

// Three frames of width 2 holding 1...6.
const std::vector<double> kSixValues = {1, 2, 3, 4, 5, 6};

void expectFramesThenZeros(const ml::MultiArray& input, std::int64_t frames, std::int64_t bucket) {
  ASSERT_EQ(input.shape(), (ml::Shape{1, bucket, 2}));
  ASSERT_EQ(input.dataType(), ml::DataType::float32);
  const float* values = input.dataAs<float>();
  for (std::int64_t i = 0; i < bucket * 2; ++i) {
    EXPECT_EQ(values[i], i < frames * 2 ? static_cast<float>(i + 1) : 0.0f) << "value " << i;
  }
}

TEST(BucketedFeatureInput, CopiesTheFirstFramesOfAnyLayoutAndZeroesTheRest) {
  expectFramesThenZeros(
      bucketedFeatureInput(test_support::ml::makeArray({1, 3, 2}, ml::DataType::float32, kSixValues), 2, 4, 2, "Test"),
      2, 4);
  expectFramesThenZeros(
      bucketedFeatureInput(test_support::ml::makeArray({1, 3, 2}, ml::DataType::float16, kSixValues), 3, 5, 2, "Test"),
      3, 5);
  // Rows padded to 16 values: read in logical order, not storage order.
  ml::MultiArray padded = ml::MultiArray::make({1, 3, 2}, ml::DataType::float32, {48, 16, 1});
  padded.fill(-9);
  for (std::int64_t i = 0; i < 6; ++i) padded.setValue(i, kSixValues[static_cast<std::size_t>(i)]);
  expectFramesThenZeros(bucketedFeatureInput(padded, 3, 3, 2, "Test"), 3, 3);
}

TEST(BucketedFeatureInput, RefusesFeaturesShorterThanTheFramesOrABucketTooSmall) {
  const auto narrow = test_support::ml::makeArray({1, 3, 2}, ml::DataType::float32, kSixValues);
  for (const auto& [frames, bucket, width] :
       std::vector<std::array<std::int64_t, 3>>{{3, 4, 3}, {4, 4, 2}, {3, 2, 2}}) {
    try {
      bucketedFeatureInput(narrow, frames, bucket, width, "Test model");
      ADD_FAILURE() << frames << " frames of " << width << " in " << bucket;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(std::string(error.what()).find("Test model"), std::string::npos) << error.what();
    }
  }
}

}  // namespace bucketed_features_test
}  // namespace kestrelvox
