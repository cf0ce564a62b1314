#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/parser.h"

namespace platform::ml::program {
namespace random_test {

std::vector<float> floatsOf(const TensorValue& v) {
  std::vector<float> out;
  for (std::int64_t i = 0; i < v.count; ++i) out.push_back(static_cast<float>(v.number(i)));
  return out;
}

std::shared_ptr<const ExecutableFunction> compileText(const std::string& body, const std::string& outputs) {
  const std::string text = "program(1.3)\n{\n  func main<ios17>(tensor<fp32, [1]> unused) {\n" + body + "  } -> (" +
                           outputs + ");\n}\n";
  return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(text, {})), "main");
}

TensorValue one() {
  TensorValue v = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{1}));
  *v.mutableAs<float>() = 0;
  return v;
}

// Every random operation, seeded or not.
std::string sampling(int seed) {
  const std::string s = std::to_string(seed);
  return "    tensor<fp32, [4000]> u = random_uniform(shape = tensor<int32, [1]>([4000]), low = fp32(-2), high = fp32(3), seed = int32(" + s + "));\n"
         "    tensor<fp32, [4000]> g = random_normal(shape = tensor<int32, [1]>([4000]), mean = fp32(1), stddev = fp32(2), seed = int32(" + s + "));\n"
         "    tensor<fp32, [4000]> b = random_bernoulli(shape = tensor<int32, [1]>([4000]), prob = fp32(0.25), seed = int32(" + s + "));\n"
         "    tensor<fp32, [2, 1000]> c = random_categorical(x = tensor<fp32, [2, 3]>([[0, 0, 0], [-100, 50, -100]]), mode = string(\"logits\"), size = int32(1000), seed = int32(" + s + "));\n";
}

TEST(RandomOperations, AFixedSeedRepeatsExactlyAndAnUnseededRunDoesNot) {
  const auto seeded = compileText(sampling(7), "u, g, b, c");
  const auto again = compileText(sampling(7), "u, g, b, c");
  const auto otherSeed = compileText(sampling(8), "u, g, b, c");
  const auto unseeded = compileText(sampling(-1), "u, g, b, c");
  // With a fixed seed the results were computed once at load.
  EXPECT_EQ(seeded->stepCount(), 0u);
  EXPECT_EQ(unseeded->stepCount(), 4u);
  const auto first = seeded->run({one()}), second = seeded->run({one()}), third = again->run({one()});
  const auto other = otherSeed->run({one()});
  const auto fresh1 = unseeded->run({one()}), fresh2 = unseeded->run({one()});
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(floatsOf(first[k]), floatsOf(second[k]));
    EXPECT_EQ(floatsOf(first[k]), floatsOf(third[k]));
    EXPECT_NE(floatsOf(first[k]), floatsOf(other[k]));
    if (k != 3) {
      EXPECT_NE(floatsOf(fresh1[k]), floatsOf(fresh2[k]));
    }
  }
}

TEST(RandomOperations, DrawsFollowTheirDistributions) {
  const auto out = compileText(sampling(3), "u, g, b, c")->run({one()});
  auto mean = [](const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  const auto u = floatsOf(out[0]), g = floatsOf(out[1]), b = floatsOf(out[2]), c = floatsOf(out[3]);
  EXPECT_GE(*std::min_element(u.begin(), u.end()), -2.0f);
  EXPECT_LT(*std::max_element(u.begin(), u.end()), 3.0f);
  EXPECT_NEAR(mean(u), 0.5, 0.1);
  EXPECT_NEAR(mean(g), 1.0, 0.15);
  double variance = 0;
  for (const float x : g) variance += (x - mean(g)) * (x - mean(g)) / g.size();
  EXPECT_NEAR(std::sqrt(variance), 2.0, 0.15);
  for (const float x : b) EXPECT_TRUE(x == 0 || x == 1);
  EXPECT_NEAR(mean(b), 0.25, 0.04);
  // Row 0: three equal logits; row 1: class 1 carries all the weight.
  const std::vector<float> row0(c.begin(), c.begin() + 1000), row1(c.begin() + 1000, c.end());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::count(row0.begin(), row0.end(), float(k)), 333, 60) << k;
  EXPECT_EQ(std::count(row1.begin(), row1.end(), 1.0f), 1000);
}

}  // namespace random_test
}  // namespace platform::ml::program
