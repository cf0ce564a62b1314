#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_glue_ops.h"
#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_multi_array.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {
namespace {

namespace glue = StyleTTS2GlueOps;
namespace ml = platform::ml;
using Floats = std::vector<float>;
using Durations = std::vector<std::int64_t>;

// Logits [1, T, D] from rows of D values.
ml::MultiArray logitsOf(const std::vector<Floats>& rows) {
  const std::size_t bins = rows.empty() ? 0 : rows[0].size();
  Floats flat;
  for (const Floats& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return StyleTTS2MultiArray::makeFloat32(flat, {1, static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(bins)});
}

// The same values in an array whose rows are padded.
ml::MultiArray strided(const ml::MultiArray& dense) {
  ml::Strides strides = ml::MultiArray::denseStrides(dense.shape());
  const ml::Shape& shape = dense.shape();
  strides.back() = 1;
  for (std::size_t d = shape.size() - 1; d-- > 0;) strides[d] = strides[d + 1] * (shape[d + 1] + 3);
  const ml::MultiArray array = ml::MultiArray::make(shape, ml::DataType::float32, strides);
  array.copyValuesFrom(dense);
  return array;
}

float logit(float p) { return std::log(p / (1 - p)); }

TEST(StyleTTS2GlueOpsTest, RoundDurations) {
  const ml::MultiArray logits = logitsOf({
      {logit(0.4f), -100, -100, -100, -100},  // 0.4
      {logit(0.745f), logit(0.745f), -100, -100, -100},  // 1.49
      {0, 0, 0, -100, -100},  // 1.5
      {0, 0, 0, 0, 0},        // 2.5
      {-100, -100, -100, -100, -100},
  });
  EXPECT_EQ(glue::roundDurations(logits), (Durations{1, 1, 2, 3, 1}));

  const ml::MultiArray quarters = logitsOf({{0.25f, -1.5f, 2.0f, 0.75f}, {-3.0f, 1.25f, 0.5f, 4.0f}, {8, 8, 8, -8}});
  const Durations dense = glue::roundDurations(quarters);
  EXPECT_EQ(dense, (Durations{2, 2, 3}));
  EXPECT_EQ(glue::roundDurations(quarters.converted(ml::DataType::float16)), dense);
  EXPECT_EQ(glue::roundDurations(strided(quarters)), dense);

  try {
    glue::roundDurations(StyleTTS2MultiArray::makeFloat32(Floats(12), {1, 12}));
    ADD_FAILURE();
  } catch (const StyleTTS2Error& error) {
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(std::string(error.what()), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]");
  }
  try {
    glue::roundDurations(logitsOf({{0, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}}));
    ADD_FAILURE();
  } catch (const StyleTTS2Error& error) {
    EXPECT_EQ(std::string(error.what()), "StyleTTS2 duration_predictor inference failed: non-finite duration logits");
  }
}

TEST(StyleTTS2GlueOpsTest, AlignmentAndExpansion) {
  const glue::Alignment alignment = glue::buildAlignmentMatrix(Durations{2, 1, 3});
  EXPECT_EQ(alignment.totalFrames, 6);
  EXPECT_EQ(alignment.matrix, (Floats{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
  const glue::Alignment empty = glue::buildAlignmentMatrix(Durations{});
  EXPECT_EQ(empty.totalFrames, 0);
  EXPECT_TRUE(empty.matrix.empty());
  EXPECT_THROW(glue::buildAlignmentMatrix(Durations{1, -1}), std::invalid_argument);

  // Two channels over three tokens: each token's column repeats for its frames.
  const Floats features{1, 2, 3, 10, 20, 30};
  EXPECT_EQ(glue::matmulAligned(features, 2, 3, alignment.matrix, 6),
            (Floats{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
  EXPECT_EQ(glue::matmulAligned(Floats{}, 0, 3, alignment.matrix, 6), Floats{});
  EXPECT_THROW(glue::matmulAligned(features, 2, 2, alignment.matrix, 6), std::invalid_argument);
}

TEST(StyleTTS2GlueOpsTest, TransposeShiftAndBlend) {
  EXPECT_EQ(glue::transposeLast2D(Floats{1, 2, 3, 4, 5, 6}, 2, 3), (Floats{1, 4, 2, 5, 3, 6}));
  Floats large(70 * 45);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i);
  const Floats transposed = glue::transposeLast2D(large, 70, 45);
  EXPECT_EQ(glue::transposeLast2D(transposed, 45, 70), large);
  EXPECT_EQ(transposed[44 * 70 + 69], large[69 * 45 + 44]);
  EXPECT_THROW(glue::transposeLast2D(Floats{1, 2, 3}, 2, 2), std::invalid_argument);

  EXPECT_EQ(glue::hifiganShift(Floats{1, 2, 3, 4, 5, 6}, 2, 3), (Floats{1, 1, 2, 4, 4, 5}));
  EXPECT_EQ(glue::hifiganShift(Floats{7}, 1, 1), Floats{7});
  EXPECT_TRUE(glue::hifiganShift(Floats{}, 0, 5).empty());

  Floats sampled(256), reference(256);
  for (int i = 0; i < 256; ++i) {
    sampled[static_cast<std::size_t>(i)] = static_cast<float>(i);
    reference[static_cast<std::size_t>(i)] = -1.0f;
  }
  const auto keep = glue::blendStyle(sampled, reference, 0, 0);
  EXPECT_EQ(keep.ref128, Floats(128, -1.0f));
  EXPECT_EQ(keep.s128, Floats(128, -1.0f));
  const auto take = glue::blendStyle(sampled, reference, 1, 1);
  EXPECT_EQ(take.ref128, Floats(sampled.begin(), sampled.begin() + 128));
  EXPECT_EQ(take.s128, Floats(sampled.begin() + 128, sampled.end()));
  const auto mixed = glue::blendStyle(sampled, reference, 0.5f, 0.25f);
  EXPECT_FLOAT_EQ(mixed.ref128[10], 0.5f * 10 - 0.5f);
  EXPECT_FLOAT_EQ(mixed.s128[10], 0.25f * 138 - 0.75f);
  EXPECT_THROW(glue::blendStyle(Floats(255), reference, 0, 0), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayTest, MakeAndExtract) {
  const ml::MultiArray row = StyleTTS2MultiArray::makeFloat32(Floats{1, 2, 3}, {1, 3});
  EXPECT_EQ(StyleTTS2MultiArray::shape(row), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(row), (Floats{1, 2, 3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(StyleTTS2MultiArray::makeFloat32(Floats{4}, {})), Floats{4});
  EXPECT_THROW(StyleTTS2MultiArray::makeFloat32(Floats{4, 5}, {}), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MultiArray::makeInt32(std::vector<std::int32_t>{1, 2}, {1, 3}), std::invalid_argument);
  EXPECT_EQ(StyleTTS2MultiArray::makeInt32(std::vector<std::int32_t>{7, 8}, {2}).value(1), 8);

  // Padded rows and other element types come back in logical order.
  const ml::MultiArray grid = StyleTTS2MultiArray::makeFloat32(Floats{1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(strided(grid)), (Floats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(grid.converted(ml::DataType::float16)), (Floats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(grid.converted(ml::DataType::int32)), (Floats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(grid.converted(ml::DataType::float64)), (Floats{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kestrelvox
