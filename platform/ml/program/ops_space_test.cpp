#include <gtest/gtest.h>

#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/parser.h"

namespace platform::ml::program {
namespace space_test {

std::vector<float> floatsOf(const TensorValue& v) {
  std::vector<float> out;
  for (std::int64_t i = 0; i < v.count; ++i) out.push_back(static_cast<float>(v.number(i)));
  return out;
}

std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// Runs a one-input program on x = 0, 1, 2, ... of `shape`.
std::vector<TensorValue> runOn(const std::string& inputType, const std::vector<std::int64_t>& shape,
                               const std::string& body, const std::string& outputs) {
  const std::string text = "program(1.3)\n{\n  func main<ios17>(" + inputType + " x) {\n" + body + "  } -> (" +
                           outputs + ");\n}\n";
  const auto f = ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(text, {})), "main");
  TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(shape));
  const auto values = iota(static_cast<std::size_t>(x.count));
  std::copy(values.begin(), values.end(), x.mutableAs<float>());
  return f->run({x});
}

TEST(SpaceOperations, DepthToSpaceTakesBlocksChannelMajorAndPixelShuffleChannelMinor) {
  const auto out = runOn("tensor<fp32, [1, 8, 1, 1]>", {1, 8, 1, 1},
                         "    tensor<fp32, [1, 2, 2, 2]> d = depth_to_space(x = x, block_size = int32(2));\n"
                         "    tensor<fp32, [1, 2, 2, 2]> p = pixel_shuffle(x = x, upscale_factor = int32(2));\n",
                         "d, p");
  EXPECT_EQ(floatsOf(out[0]), (std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
  EXPECT_EQ(floatsOf(out[1]), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SpaceOperations, EachRearrangementIsUndoneByItsInverse) {
  const auto out = runOn(
      "tensor<fp32, [2, 8, 2, 3]>", {2, 8, 2, 3},
      "    tensor<fp32, [2, 2, 4, 6]> d = depth_to_space(x = x, block_size = int32(2));\n"
      "    tensor<fp32, [2, 8, 2, 3]> dd = space_to_depth(x = d, block_size = int32(2));\n"
      "    tensor<fp32, [2, 2, 4, 6]> p = pixel_shuffle(x = x, upscale_factor = int32(2));\n"
      "    tensor<fp32, [2, 8, 2, 3]> pp = pixel_unshuffle(x = p, downscale_factor = int32(2));\n"
      "    tensor<fp32, [8, 8, 2, 2]> b = space_to_batch(x = x, block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[1, 1], [0, 1]]));\n"
      "    tensor<fp32, [2, 8, 2, 3]> bb = batch_to_space(x = b, block_shape = tensor<int32, [2]>([2, 2]), crops = tensor<int32, [2, 2]>([[1, 1], [0, 1]]));\n",
      "d, dd, p, pp, bb");
  const auto x = iota(96);
  EXPECT_NE(floatsOf(out[0]), floatsOf(out[2]));
  EXPECT_EQ(floatsOf(out[1]), x);
  EXPECT_EQ(floatsOf(out[3]), x);
  EXPECT_EQ(floatsOf(out[4]), x);
}

TEST(SpaceOperations, SpaceToBatchInterleavesBlocksAndSlidingWindowsOverlap) {
  const auto out = runOn("tensor<fp32, [1, 1, 2, 4]>", {1, 1, 2, 4},
                         "    tensor<fp32, [4, 1, 1, 2]> b = space_to_batch(x = x, block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[0, 0], [0, 0]]));\n"
                         "    tensor<fp32, [1, 1, 2, 2, 2]> w = sliding_windows(x = x, axis = int32(3), size = int32(2), stride = int32(2));\n"
                         "    tensor<fp32, [1, 1, 2, 3, 2]> o = sliding_windows(x = x, axis = int32(-1), size = int32(2));\n",
                         "b, w, o");
  EXPECT_EQ(floatsOf(out[0]), (std::vector<float>{0, 2, 1, 3, 4, 6, 5, 7}));
  EXPECT_EQ(floatsOf(out[1]), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(floatsOf(out[2]), (std::vector<float>{0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7}));
}

TEST(SpaceOperations, SizesThatDoNotSplitFailThePrediction) {
  EXPECT_ANY_THROW(runOn("tensor<fp32, [1, 6, 1, 1]>", {1, 6, 1, 1},
                         "    tensor<fp32, [1, ?, ?, ?]> d = depth_to_space(x = x, block_size = int32(2));\n", "d"));
  EXPECT_ANY_THROW(runOn("tensor<fp32, [1, 1, 3, 3]>", {1, 1, 3, 3},
                         "    tensor<fp32, [?, 1, ?, ?]> b = space_to_batch(x = x, block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[0, 0], [0, 0]]));\n",
                         "b"));
}

}  // namespace space_test
}  // namespace platform::ml::program
