#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_arrays.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvox {
namespace {

namespace pml = platform::ml;

TEST(KokoroAneArraysTest, Contiguity) {
  const struct {
    pml::Shape shape;
    pml::Strides strides;
    bool contiguous;
  } cases[] = {
      {{1, 5, 1}, {5, 1, 99}, true}, {{2, 3}, {1, 2}, false}, {{2, 3}, {3, 1}, true},
      {{2, 3}, {4, 1}, false},       {{2, 0, 3}, {3, 7, 1}, true}, {{2, 3}, {3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroAneArrays::isContiguous(c.shape, c.strides), c.contiguous);
}

TEST(KokoroAneArraysTest, FloatsOfEveryLayout) {
  const std::vector<float> values{0.5f, -1.25f, 3.0f, 1024.0f, 0.0f, -0.125f};
  const pml::MultiArray half = KokoroAneArrays::float16Array({2, 3}, values);
  const pml::MultiArray single = KokoroAneArrays::float32Array({2, 3}, values);
  EXPECT_EQ(half.dataType(), pml::DataType::float16);
  EXPECT_EQ(KokoroAneArrays::readFloats(half), values);
  EXPECT_EQ(KokoroAneArrays::readFloats(single), values);

  // Rows padded to 4: read element by element, every element still there.
  const pml::MultiArray strided = pml::MultiArray::make({2, 3}, pml::DataType::float32, {4, 1});
  for (std::int64_t i = 0; i < 6; ++i) strided.setValue(i, values[static_cast<std::size_t>(i)]);
  EXPECT_EQ(KokoroAneArrays::readFloats(strided), values);
  EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float16Array({2, 3}, strided)), values);
  EXPECT_EQ(KokoroAneArrays::readFloats(KokoroAneArrays::float32Array({3, 2}, half)), values);

  // A dense array already of the target type is passed on, not copied.
  EXPECT_EQ(KokoroAneArrays::float16Array({2, 3}, half), half);
  EXPECT_NE(KokoroAneArrays::float16Array({3, 2}, half), half);
  EXPECT_THROW(KokoroAneArrays::float32Array({2, 2}, values), std::invalid_argument);
  const std::int32_t one[] = {7};
  EXPECT_EQ(KokoroAneArrays::int32Array({}, one).value(0), 7.0);
}

}  // namespace
}  // namespace kestrelvox
