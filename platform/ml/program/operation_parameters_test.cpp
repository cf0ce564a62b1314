#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace {

using test_support::TemporaryDirectory;
using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::ml::FunctionWriter;
using test_support::ml::TensorSpec;

TensorSpec f32(std::vector<std::int64_t> shape) { return {ElementType::fp32, std::move(shape)}; }

Arg ints(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return Arg::tensor({ElementType::int32, {n}}, std::move(values));
}

// A bundle folder per row of a table (appended: g++ 12 misreads "row" +
// std::to_string(...) as an overlapping copy).
std::string bundleName(std::size_t row) {
  std::string name = "row";
  name += std::to_string(row);
  name += ".mlmodelc";
  return name;
}

std::vector<double> zeros(std::int64_t n) { return std::vector<double>(static_cast<std::size_t>(n), 0.0); }

// An lstm of 64 units over 16 features, its weights as given.
void lstm(FunctionWriter& f, std::vector<std::int64_t> inputWeights, std::vector<std::int64_t> hiddenWeights,
          std::vector<std::int64_t> bias) {
  auto count = [](const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (const auto e : shape) n *= e;
    return n;
  };
  f.input("x", f32({3, 1, 16}))
      .constant("h0", f32({1, 64}), zeros(64))
      .constant("c0", f32({1, 64}), zeros(64))
      .constant("wi", f32(inputWeights), zeros(count(inputWeights)))
      .constant("wh", f32(hiddenWeights), zeros(count(hiddenWeights)))
      .constant("b", f32(bias), zeros(count(bias)))
      .operation("lstm",
                 {{"x", Arg::value("x")},
                  {"initial_h", Arg::value("h0")},
                  {"initial_c", Arg::value("c0")},
                  {"weight_ih", Arg::value("wi")},
                  {"weight_hh", Arg::value("wh")},
                  {"bias", Arg::value("b")}},
                 {{"y", f32({1, 1, 64})}, {"h", f32({1, 64})}, {"c", f32({1, 64})}})
      .output("y");
}

// A layer whose kernel would read a parameter past its end (a bias, a
// recurrent weight shorter than the other shapes imply, read as a bare
// pointer), or count its window past int64, is refused: at load, as a
// corrupt bundle naming the operation, the parameter and both shapes, when
// the parameter's shape is in the bundle; before the kernel runs when only
// the inputs tell it.
TEST(LayerParameterShapesTest, AParameterShorterThanItsKernelReadsIsRefused) {
  struct Case {
    const char* name;
    std::function<void(FunctionWriter&)> build;
    std::string message;
    bool atRunTime = false;
  };
  const std::vector<Case> cases = {
      {"depthwise conv, a bias of 2 for 80 channels",
       [](FunctionWriter& f) {
         f.input("x", f32({1, 80, 8}))
             .constant("w", f32({80, 1, 3}), zeros(240))
             .constant("b", f32({2}), {1, 2})
             .operation("conv",
                        {{"x", Arg::value("x")},
                         {"weight", Arg::value("w")},
                         {"bias", Arg::value("b")},
                         {"pad_type", Arg::string("same")},
                         {"groups", Arg::int32(80)}},
                        {{"y", f32({1, 80, 8})}})
             .output("y");
       },
       "operation 'conv' is invalid: 'bias' has shape [2], needs [80]"},
      {"conv_transpose, a bias of 2 for 3 channels",
       [](FunctionWriter& f) {
         f.input("x", f32({1, 4, 5}))
             .constant("w", f32({4, 3, 2}), zeros(24))
             .constant("b", f32({2}), {1, 2})
             .operation("conv_transpose", {{"x", Arg::value("x")}, {"weight", Arg::value("w")}, {"bias", Arg::value("b")}},
                        {{"y", f32({1, 3, 6})}})
             .output("y");
       },
       "operation 'conv_transpose' is invalid: 'bias' has shape [2], needs [3]"},
      {"lstm, a bias of 2", [](FunctionWriter& f) { lstm(f, {256, 16}, {256, 64}, {2}); },
       "operation 'lstm' is invalid: 'bias' has shape [2], needs [256]"},
      {"lstm, weight_hh of one row", [](FunctionWriter& f) { lstm(f, {256, 16}, {1, 64}, {256}); },
       "operation 'lstm' is invalid: 'weight_hh' has shape [1, 64], needs [256, 64]"},
      {"lstm, weight_ih of one element", [](FunctionWriter& f) { lstm(f, {1, 1}, {256, 64}, {256}); },
       "operation 'lstm' is invalid: 'weight_ih' has shape [1, 1], needs [256, 16]"},
      {"gru, weight_hh of one row",
       [](FunctionWriter& f) {
         f.input("x", f32({3, 1, 16}))
             .constant("h0", f32({1, 64}), zeros(64))
             .constant("wi", f32({192, 16}), zeros(192 * 16))
             .constant("wh", f32({1, 64}), zeros(64))
             .operation("gru",
                        {{"x", Arg::value("x")},
                         {"initial_h", Arg::value("h0")},
                         {"weight_ih", Arg::value("wi")},
                         {"weight_hh", Arg::value("wh")}},
                        {{"y", f32({1, 1, 64})}, {"h", f32({1, 64})}})
             .output("y");
       },
       "operation 'gru' is invalid: 'weight_hh' has shape [1, 64], needs [192, 64]"},
      {"avg_pool, a window of 2^90 positions",
       [](FunctionWriter& f) {
         const double big = 1 << 30;
         f.input("x", f32({1, 1, 2, 2, 2}))
             .operation("avg_pool",
                        {{"x", Arg::value("x")},
                         {"kernel_sizes", ints({big, big, big})},
                         {"strides", ints({1, 1, 1})},
                         {"pad_type", Arg::string("same")},
                         {"exclude_padding_from_average", Arg::boolean(false)}},
                        {{"y", f32({1, 1, 2, 2, 2})}})
             .output("y");
       },
       "kernel_sizes [1073741824, 1073741824, 1073741824] give a window too large to count"},
      {"rnn, a bias of flexible shape given 2 values",
       [](FunctionWriter& f) {
         f.input("x", f32({3, 1, 16}))
             .input("b", f32({test_support::ml::kFlexible}), test_support::ml::FlexibleShape{{2}, {{1, -1}}, {}})
             .constant("h0", f32({1, 8}), zeros(8))
             .constant("wi", f32({8, 16}), zeros(128))
             .constant("wh", f32({8, 8}), zeros(64))
             .operation("rnn",
                        {{"x", Arg::value("x")},
                         {"initial_h", Arg::value("h0")},
                         {"weight_ih", Arg::value("wi")},
                         {"weight_hh", Arg::value("wh")},
                         {"bias", Arg::value("b")}},
                        {{"y", f32({1, 1, 8})}, {"h", f32({1, 8})}})
             .output("y");
       },
       "operation 'rnn' (model.mil line", true},
  };
  TemporaryDirectory tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleWriter w;
    c.build(w.function("main"));
    const auto path = w.write(tmp.path(), bundleName(static_cast<std::size_t>(&c - cases.data())));
    if (!c.atRunTime) {
      try {
        Model::load(path);
        ADD_FAILURE() << "loaded";
      } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), ModelLoadError::Kind::corruptBundle) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
      continue;
    }
    const Model model = Model::load(path);
    MultiArray x = MultiArray::make({3, 1, 16}, DataType::float32);
    MultiArray b = MultiArray::make({2}, DataType::float32);
    try {
      model.prediction(DictionaryFeatureProvider{{"x", x}, {"b", b}});
      ADD_FAILURE() << "predicted";
    } catch (const MLError& e) {
      EXPECT_EQ(e.code(), MLError::Code::predictionFailed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'bias' has shape [2], needs [8]"), std::string::npos) << e.what();
    }
  }
}

// Operations that read a parameter whose extent only the inputs tell: a
// scalar read from an empty value, a zero point per channel shorter than
// its scales. Each is refused before the read, naming the operation.
TEST(OperationParametersTest, AnEmptyOrShortRunTimeParameterIsRefused) {
  using test_support::ml::FlexibleShape;
  using test_support::ml::kFlexible;
  struct Case {
    const char* name;
    std::function<void(FunctionWriter&)> build;
    MultiArray x, parameter;
    std::string message;
  };
  const auto floats = [](Shape shape) { return MultiArray::make(shape, DataType::float32); };
  const std::vector<Case> cases = {
      {"one_hot, an empty size",
       [](FunctionWriter& f) {
         f.input("x", {ElementType::int32, {4}})
             .input("p", {ElementType::int32, {kFlexible}}, FlexibleShape{{1}, {{0, -1}}, {}})
             .operation("one_hot", {{"indices", Arg::value("x")}, {"one_hot_vector_size", Arg::value("p")}},
                        {{"y", f32({4, kFlexible})}})
             .output("y");
       },
       MultiArray::make({4}, DataType::int32), MultiArray::make({0}, DataType::int32),
       "a value of shape [0] has no element 0"},
      {"quantize, two zero points for four scales",
       [](FunctionWriter& f) {
         f.input("x", {ElementType::fp32, {2, 4}})
             .input("p", {ElementType::fp32, {kFlexible}}, FlexibleShape{{4}, {{1, -1}}, {}})
             .constant("s", f32({4}), {1, 1, 1, 1})
             .operation("quantize",
                        {{"input", Arg::value("x")},
                         {"zero_point", Arg::value("p")},
                         {"scale", Arg::value("s")},
                         {"axis", Arg::int32(1)},
                         {"output_dtype", Arg::string("int8")}},
                        {{"q", {ElementType::int8, {2, 4}}}})
             .operation("cast", {{"x", Arg::value("q")}, {"dtype", Arg::string("fp32")}}, {{"y", f32({2, 4})}})
             .output("y");
       },
       floats({2, 4}), floats({2}), "zero_point and scale differ in shape"},
  };
  TemporaryDirectory tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleWriter w;
    c.build(w.function("main"));
    const Model model = Model::load(w.write(tmp.path(), bundleName(static_cast<std::size_t>(&c - cases.data()))));
    try {
      model.prediction(DictionaryFeatureProvider{{"x", c.x}, {"p", c.parameter}});
      ADD_FAILURE() << "predicted";
    } catch (const MLError& e) {
      EXPECT_EQ(e.code(), MLError::Code::predictionFailed) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::ml::program
