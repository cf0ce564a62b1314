#include "platform/ml/program/interpreter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "platform/sys/cancellation.h"
#include "platform/dsp/half.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "platform/ml/program/bundle_description.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_backend.h"
#include "platform/ml/program/program_error.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace {

namespace fs = std::filesystem;
using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::TemporaryDirectory;

// A file or folder of the shared compiler-output fixtures.
fs::path fixture(const fs::path& relative) { return fs::path(KV_ML_PROGRAM_FIXTURES) / relative; }

void writeBytes(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A runnable copy of one of the shared compiler-output fixtures: its text
// files, the weights rebuilt beside it, and a container made from its
// metadata.json (the original container could not be brought here).
fs::path stageFixture(const std::string& name, const fs::path& into) {
  const fs::path source = fixture("mlmodelc-export") / name;
  const fs::path bundle = into / (name + ".mlmodelc");
  fs::create_directories(bundle);
  const fs::path compiled = source / "expected-macos.mlmodelc";
  for (const char* file : {"model.mil", "metadata.json"}) fs::copy_file(compiled / file, bundle / file);
  if (fs::exists(source / "weights")) fs::copy(source / "weights", bundle / "weights");
  writeBytes(bundle / "coremldata.bin",
             test_support::ml::encodeContainer(readMetadataJson(platform::sys::readFile(bundle / "metadata.json"))));
  return bundle;
}

MultiArray array(const Shape& shape, const std::vector<float>& values, DataType type = DataType::float32) {
  MultiArray a = MultiArray::make(shape, type);
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

std::vector<float> predictOne(const Model& model, const std::string& input, const MultiArray& value,
                              const std::string& output) {
  return model.prediction(DictionaryFeatureProvider{{input, value}}).multiArray(output).toFloatVector();
}

// ---- the shared fixtures ----

TEST(InterpreterFixtureTest, AddModelMultipliesInFp16RoundingToNearestEven) {
  const Model model = Model::load(fixture("coremltools/add_model.mlmodelc"));
  const std::vector<float> x = {1.5f, 1 + 0x1p-10f, 0.1f, -2.5f, 65504, 0x1p-14f, 3, 1000, -0.0f, 7};
  const std::vector<float> y = {1 + 0x1p-10f, 1 + 0x1p-10f, 0.3f, 4, 2, 0x1p-2f, 1.0f / 3, 0.001f, 5, -1};
  const MultiArray a = array({1, 10}, x, DataType::float16), b = array({1, 10}, y, DataType::float16);
  const MultiArray out = model.prediction(DictionaryFeatureProvider{{"x", a}, {"y", b}}).multiArray("var_3");
  ASSERT_TRUE(out);
  EXPECT_EQ(out.dataType(), DataType::float16);
  EXPECT_EQ(out.shape(), (Shape{1, 10}));
  for (std::int64_t i = 0; i < 10; ++i) {
    // The exact product of the two halves, rounded once.
    const float product = static_cast<float>(a[i]) * static_cast<float>(b[i]);
    EXPECT_EQ(out.dataAs<dsp::HalfBits>()[i], dsp::floatToHalf(product)) << i;
  }
  // 1.5 * (1 + 2^-10) lies halfway between two halves: the even one wins.
  EXPECT_EQ(out[0], 1.5 + 0x1p-9);
  EXPECT_TRUE(std::isinf(out[4]));  // past the largest half
  EXPECT_EQ(out[5], 0x1p-16);       // subnormal result
}

TEST(InterpreterFixtureTest, QuantizedConstantDequantizesToItsStatedValues) {
  TemporaryDirectory tmp;
  const Model model = Model::load(stageFixture("quantized-constexpr", tmp.path()));
  EXPECT_EQ(predictOne(model, "input", array({4}, {0, 0, 0, 0}), "output"),
            (std::vector<float>{-63.5f, 0, 0.5f, 64}));
  EXPECT_EQ(predictOne(model, "input", array({4}, {1, 1, 1, 1}), "output"),
            (std::vector<float>{-62.5f, 1, 1.5f, 65}));
}

TEST(InterpreterFixtureTest, FlexibleShapesFollowTheInputWithinTheirDeclaredRange) {
  TemporaryDirectory tmp;
  const Model weighted = Model::load(stageFixture("flexible-weighted-legacy", tmp.path()));
  const float w[] = {2, -3, 5, -7};
  for (const std::int64_t rows : {1, 2, 4, 1}) {
    SCOPED_TRACE(rows);
    std::vector<float> in, expected;
    for (std::int64_t i = 0; i < rows * 4; ++i) {
      in.push_back(static_cast<float>(i - 8));
      expected.push_back(static_cast<float>(i - 8) + w[i % 4]);
    }
    const MultiArray out =
        weighted.prediction(DictionaryFeatureProvider{{"input", array({rows, 4}, in)}}).multiArray("output");
    EXPECT_EQ(out.shape(), (Shape{rows, 4}));
    EXPECT_EQ(out.toFloatVector(), expected);
  }

  const Model ranged = Model::load(stageFixture("flexible-range", tmp.path()));
  EXPECT_EQ(predictOne(ranged, "input", array({3}, {-1, 2, -3}), "output"), (std::vector<float>{0, 2, 0}));
  EXPECT_TRUE(predictOne(ranged, "input", MultiArray::make({0}, DataType::float32), "output").empty());
  const Model enumerated = Model::load(stageFixture("flexible-enumerated", tmp.path()));
  EXPECT_EQ(predictOne(enumerated, "input", array({2}, {-1, 1}), "output"), (std::vector<float>{0, 1}));

  struct Refused {
    const Model* model;
    Shape shape;
  };
  for (const auto& r : {Refused{&weighted, {5, 4}}, Refused{&weighted, {0, 4}}, Refused{&weighted, {2, 3}},
                        Refused{&ranged, {5}}, Refused{&enumerated, {3}}}) {
    SCOPED_TRACE(formatShape(r.shape));
    try {
      r.model->prediction(DictionaryFeatureProvider{{"input", MultiArray::make(r.shape, DataType::float32)}});
      ADD_FAILURE() << "accepted";
    } catch (const MLError& e) {
      EXPECT_EQ(e.code(), MLError::Code::featureType) << e.what();
    }
  }
}

TEST(InterpreterFixtureTest, FlexibleGatherWrapsAndClampsItsInt32Indices) {
  TemporaryDirectory tmp;
  const Model model = Model::load(stageFixture("flexible-gather", tmp.path()));
  MultiArray indices = MultiArray::make({2, 3}, DataType::int32);
  const std::vector<int> values = {0, 2, -1, -3, 7, -9};
  for (std::size_t i = 0; i < values.size(); ++i) indices.setValue(static_cast<std::int64_t>(i), values[i]);
  const MultiArray data = array({3, 2}, {10, 11, 20, 21, 30, 31});
  const MultiArray out =
      model.prediction(DictionaryFeatureProvider{{"data", data}, {"indices", indices}}).multiArray("output");
  EXPECT_EQ(out.shape(), (Shape{2, 3, 2}));
  // Negative indices count from the end, then everything is clamped to [0, 2].
  EXPECT_EQ(out.toFloatVector(), (std::vector<float>{10, 11, 30, 31, 30, 31, 10, 11, 30, 31, 10, 11}));
}

TEST(InterpreterFixtureTest, Fp16SubnormalConstantsAndNegativeScalarsKeepTheirValues) {
  TemporaryDirectory tmp;
  const Model subnormal = Model::load(stageFixture("fp16-subnormal-cast", tmp.path()));
  EXPECT_EQ(predictOne(subnormal, "input", array({5}, {0, 0, 0, 0, 1}), "output"),
            (std::vector<float>{0x1p-24f, 0x1.5p-17f, 0x1.ff8p-15f, 0x1p-14f, 1 - 0x1.5p-17f}));
  const Model negate = Model::load(stageFixture("neg-0d-scalar", tmp.path()));
  EXPECT_EQ(predictOne(negate, "negInput", array({1}, {2.5f}), "negOutput"), (std::vector<float>{-2.5f}));
}

// ---- programs written here ----

std::string program(const std::string& inputs, const std::string& body, const std::string& outputs,
                    const std::string& opset = "ios18") {
  return "program(1.3)\n{\n  func main<" + opset + ">(" + inputs + ") {\n" + body + "\n  } -> (" + outputs + ");\n}\n";
}

std::shared_ptr<const ExecutableFunction> compile(const std::string& text) {
  return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(text)), "main");
}

std::vector<double> numbers(const TensorValue& v) {
  std::vector<double> out;
  for (std::int64_t i = 0; i < v.count; ++i) out.push_back(v.number(i));
  return out;
}

TensorValue tensor(ElementType type, const std::vector<std::int64_t>& shape, const std::vector<double>& values) {
  TensorValue v = TensorValue::allocate(type, Dims(shape));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (detail::isFloatType(type)) {
      const float f = static_cast<float>(values[i]);
      detail::floatStorer(type)(&f, v.data, static_cast<std::int64_t>(i), 1);
    } else {
      const auto n = static_cast<std::int64_t>(values[i]);
      detail::intStorer(type)(&n, v.data, static_cast<std::int64_t>(i), 1);
    }
  }
  return v;
}

TEST(InterpreterTest, EveryConstexprDecompressionAtLoad) {
  struct Case {
    const char* name;
    std::string body;  // defines `out`
    std::string outType;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"affine dequantize per axis",
       "tensor<fp16, [2, 3]> out = constexpr_affine_dequantize()[quantized_data = tensor<int8, [2, 3]>([[0, 1, 2], "
       "[3, 4, 5]]), zero_point = tensor<int8, [2]>([1, -1]), scale = tensor<fp16, [2]>([0.5, 2]), axis = int32(0)];",
       "tensor<fp16, [2, 3]>", {-0.5, 0, 0.5, 8, 10, 12}},
      {"cast", "tensor<fp32, [3]> out = constexpr_cast()[source_val = tensor<fp16, [3]>([0x1p-24, 65504, -2.5]), "
               "output_dtype = string(\"fp32\")];",
       "tensor<fp32, [3]>", {0x1p-24, 65504, -2.5}},
      {"packed lookup table",  // 2-bit indices 3, 0, 1, 2, 2 packed from the low bits: 0b10010011, 0b10
       "tensor<fp32, [5]> out = constexpr_lut_to_dense()[lut = tensor<fp32, [4]>([-1, 0, 0.5, 2]), indices = "
       "tensor<uint8, [2]>([147, 2]), shape = tensor<uint32, [1]>([5])];",
       "tensor<fp32, [5]>", {2, -1, 0, 0.5, 0.5}},
      {"lookup table per row block",
       "tensor<fp32, [2, 4]> out = constexpr_lut_to_dense()[indices = tensor<uint2, [2, 4]>([[0, 1, 2, 3], [3, 2, 1, "
       "0]]), lut = tensor<fp32, [2, 1, 4, 1]>([[[[10], [11], [12], [13]]], [[[20], [21], [22], [23]]]])];",
       "tensor<fp32, [2, 4]>", {10, 11, 12, 13, 23, 22, 21, 20}},
      {"lookup table of vectors",
       "tensor<fp32, [2, 4]> out = constexpr_lut_to_dense()[indices = tensor<uint1, [2, 2]>([[0, 1], [1, 0]]), lut = "
       "tensor<fp32, [1, 1, 2, 2]>([[[[1, 2], [3, 4]]]]), vector_axis = int32(-1)];",
       "tensor<fp32, [2, 4]>", {1, 2, 3, 4, 3, 4, 1, 2}},
      {"packed sparse mask",  // bits 0, 2 and 5 set: 0b00100101
       "tensor<fp32, [2, 3]> out = constexpr_sparse_to_dense()[nonzero_data = tensor<fp32, [3]>([5, 6, 7]), mask = "
       "tensor<uint8, [1]>([37]), shape = tensor<uint32, [2]>([2, 3])];",
       "tensor<fp32, [2, 3]>", {5, 0, 6, 0, 0, 7}},
      {"sparse mask of bits",
       "tensor<fp32, [2, 2]> out = constexpr_sparse_to_dense()[nonzero_data = tensor<fp32, [2]>([8, 9]), mask = "
       "tensor<uint1, [2, 2]>([[1, 0], [0, 1]])];",
       "tensor<fp32, [2, 2]>", {8, 0, 0, 9}},
      {"blockwise shift and scale",
       "tensor<fp32, [2, 4]> out = constexpr_blockwise_shift_scale()[data = tensor<int4, [2, 4]>([[-8, -1, 0, 7], "
       "[1, 2, 3, 4]]), scale = tensor<fp32, [1, 2]>([[0.5, 2]]), offset = tensor<int4, [1, 2]>([[0, 1]])];",
       "tensor<fp32, [2, 4]>", {-4, -0.5, -2, 12, 0.5, 1, 4, 6}},
      {"lookup table to sparse, then dense",
       "tensor<uint1, [2, 3]> m, tensor<fp32, [3]> v = constexpr_lut_to_sparse()[indices_mask = tensor<uint1, [2, "
       "3]>([[1, 0, 1], [0, 1, 0]]), indices_nonzero_data = tensor<uint2, [3]>([3, 0, 1]), lut = tensor<fp32, [1, 1, "
       "4, 1]>([[[[0.25], [0.5], [0.75], [1]]]])];\n"
       "tensor<fp32, [2, 3]> out = constexpr_sparse_to_dense(nonzero_data = v, mask = m);",
       "tensor<fp32, [2, 3]>", {1, 0, 0.25, 0, 0.5, 0}},
      {"sparse blockwise shift and scale, then dense",
       "tensor<uint1, [2, 2]> m, tensor<fp32, [3]> v = constexpr_sparse_blockwise_shift_scale()[data_mask = "
       "tensor<uint1, [2, 2]>([[1, 1], [0, 1]]), nonzero_data = tensor<int8, [3]>([4, -2, 6]), scale = tensor<fp32, "
       "[2, 1]>([[0.5], [3]]), offset = tensor<int8, [2, 1]>([[0], [2]])];\n"
       "tensor<fp32, [2, 2]> out = constexpr_sparse_to_dense(nonzero_data = v, mask = m);",
       "tensor<fp32, [2, 2]>", {2, -1, 0, 12}},
      {"dequantize",
       "tensor<fp32, [3]> out = dequantize(input = tensor<int8, [3]>([-128, 0, 127]), zero_point = int8(-1), scale = "
       "fp32(0.5));",
       "tensor<fp32, [3]>", {-63.5, 0.5, 64}},
      {"quantize rounds half to even and saturates",
       "tensor<uint8, [6]> out = quantize(input = tensor<fp32, [6]>([-1, 0.26, 0.25, 100, 0.75, 150]), zero_point = "
       "uint8(10), scale = fp32(0.5), output_dtype = string(\"uint8\"));",
       "tensor<uint8, [6]>", {8, 11, 10, 210, 12, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto f = compile(program("", c.body, "out", "ios18"));
      EXPECT_EQ(f->stepCount(), 0u);  // evaluated once, at load
      const auto out = f->run({});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(numbers(out[0]), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(InterpreterTest, LayerOperationsReachTheirKernels) {
  const float lstmC = 0.5f * std::tanh(1.0f);
  struct Case {
    const char* name;
    std::string inputs;
    std::string body;
    std::vector<TensorValue> values;
    std::vector<double> expected;
    double tolerance;
  };
  const auto f32 = [](std::vector<std::int64_t> shape, std::vector<double> v) {
    return tensor(ElementType::fp32, std::move(shape), std::move(v));
  };
  const std::vector<Case> cases = {
      {"linear with bias", "tensor<fp32, [1, 2]> x",
       "tensor<fp32, [1, 2]> out = linear(x = x, weight = tensor<fp32, [2, 2]>([[1, 2], [3, 4]]), bias = "
       "tensor<fp32, [2]>([1, -1]));",
       {f32({1, 2}, {1, 1})}, {4, 6}, 0},
      {"linear fp16 weights", "tensor<fp16, [1, 2]> x",
       "tensor<fp16, [1, 1]> out = linear(x = x, weight = tensor<fp16, [1, 2]>([[0.1, 0.2]]));",
       {tensor(ElementType::fp16, {1, 2}, {1, 1})}, {dsp::halfToFloat(dsp::floatToHalf(
                                                         dsp::halfToFloat(dsp::floatToHalf(0.1f)) +
                                                         dsp::halfToFloat(dsp::floatToHalf(0.2f))))},
       0},
      {"matmul transpose_y", "tensor<fp32, [1, 2]> x",
       "tensor<fp32, [1, 2]> out = matmul(x = x, y = tensor<fp32, [2, 2]>([[1, 0], [1, 1]]), transpose_x = "
       "bool(false), transpose_y = bool(true));",
       {f32({1, 2}, {1, 2})}, {1, 3}, 0},
      {"conv same padding", "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 4]> out = conv(x = x, weight = tensor<fp32, [1, 1, 2]>([[[1, -1]]]), strides = "
       "tensor<int32, [1]>([1]), pad_type = string(\"same\"), dilations = tensor<int32, [1]>([1]), groups = int32(1));",
       {f32({1, 1, 4}, {1, 2, 3, 4})}, {-1, -1, -1, 4}, 0},
      {"conv custom padding and dilation", "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 3]> out = conv(x = x, weight = tensor<fp32, [1, 1, 2]>([[[1, -1]]]), pad_type = "
       "string(\"custom\"), pad = tensor<int32, [2]>([1, 0]), dilations = tensor<int32, [1]>([2]), bias = "
       "tensor<fp32, [1]>([10]));",
       {f32({1, 1, 4}, {1, 2, 3, 4})}, {8, 8, 8}, 0},
      {"batch_norm", "tensor<fp32, [1, 2, 1]> x",
       "tensor<fp32, [1, 2, 1]> out = batch_norm(x = x, mean = tensor<fp32, [2]>([0, 1]), variance = "
       "tensor<fp32, [2]>([1, 4]), gamma = tensor<fp32, [2]>([1, 2]), beta = tensor<fp32, [2]>([0, 1]), epsilon = "
       "fp32(0));",
       {f32({1, 2, 1}, {1, 2})}, {1, 2}, 0},
      {"layer_norm last axis", "tensor<fp32, [1, 4]> x",
       "tensor<fp32, [1, 4]> out = layer_norm(x = x, axes = tensor<int32, [1]>([-1]), gamma = tensor<fp32, "
       "[4]>([2, 2, 2, 2]), epsilon = fp32(0));",
       {f32({1, 4}, {1, 2, 3, 4})},
       {-3 / std::sqrt(1.25), -1 / std::sqrt(1.25), 1 / std::sqrt(1.25), 3 / std::sqrt(1.25)}, 1e-5},
      {"avg_pool", "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 2]> out = avg_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), strides = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"), exclude_padding_from_average = bool(false), ceil_mode "
       "= bool(false));",
       {f32({1, 1, 4}, {1, 2, 3, 5})}, {1.5, 4}, 0},
      {"max_pool", "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 2]> out = max_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), strides = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"));",
       {f32({1, 1, 4}, {1, 2, 5, 3})}, {2, 5}, 0},
      {"attention with a boolean mask", "tensor<fp32, [1, 1, 2]> q",
       "tensor<fp32, [1, 1, 1]> out = scaled_dot_product_attention(query = q, key = tensor<fp32, [1, 2, 2]>([[[1, "
       "0], [0, 1]]]), value = tensor<fp32, [1, 2, 1]>([[[10], [20]]]), attn_mask = tensor<bool, [1, 1, 2]>([[[true, "
       "false]]]));",
       {f32({1, 1, 2}, {1, 0})}, {10}, 1e-6},
      {"lstm step", "tensor<fp32, [1, 1, 1]> x",
       "tensor<fp32, [1, 1, 1]> out, tensor<fp32, [1, 1]> h, tensor<fp32, [1, 1]> c = lstm(x = x, initial_h = "
       "tensor<fp32, [1, 1]>([[0]]), initial_c = tensor<fp32, [1, 1]>([[0]]), weight_ih = tensor<fp32, [4, "
       "1]>([[0], [0], [0], [1]]), weight_hh = tensor<fp32, [4, 1]>([[0], [0], [0], [0]]), direction = "
       "string(\"forward\"), output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), "
       "cell_activation = string(\"tanh\"), activation = string(\"tanh\"));",
       {f32({1, 1, 1}, {1})}, {0.5 * std::tanh(lstmC)}, 1e-6},
      {"conv_transpose stride 2", "tensor<fp32, [1, 1, 2]> x",
       "tensor<fp32, [1, 1, 4]> out = conv_transpose(x = x, weight = tensor<fp32, [1, 1, 2]>([[[1, 1]]]), strides = "
       "tensor<int32, [1]>([2]), pad_type = string(\"valid\"));",
       {f32({1, 1, 2}, {1, 2})}, {1, 1, 2, 2}, 0},
      {"instance_norm", "tensor<fp32, [1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2]> out = instance_norm(x = x, gamma = tensor<fp32, [1]>([2]), beta = tensor<fp32, "
       "[1]>([1]), epsilon = fp32(0));",
       {f32({1, 1, 2}, {1, 3})}, {-1, 3}, 1e-6},
      {"l2_norm", "tensor<fp32, [1, 1, 2]> x", "tensor<fp32, [1, 1, 2]> out = l2_norm(x = x, epsilon = fp32(0));",
       {f32({1, 1, 2}, {3, 4})}, {0.6, 0.8}, 1e-6},
      {"local_response_norm", "tensor<fp32, [1, 1, 1]> x",
       "tensor<fp32, [1, 1, 1]> out = local_response_norm(x = x, size = int32(1), alpha = fp32(1), beta = fp32(1), k "
       "= fp32(1));",
       {f32({1, 1, 1}, {2})}, {0.4}, 1e-6},
      {"l2_pool", "tensor<fp32, [1, 1, 2]> x",
       "tensor<fp32, [1, 1, 1]> out = l2_pool(x = x, kernel_sizes = tensor<int32, [1]>([2]), strides = "
       "tensor<int32, [1]>([1]), pad_type = string(\"valid\"));",
       {f32({1, 1, 2}, {3, 4})}, {5}, 1e-6},
      {"einsum", "tensor<fp32, [1, 1, 2]> a",
       "tensor<fp32, [1, 1, 1]> out = einsum(values = (a, tensor<fp32, [2, 1, 1]>([[[3]], [[4]]])), equation = "
       "string(\"chw,whu->chu\"));",
       {f32({1, 1, 2}, {1, 2})}, {11}, 1e-6},
      {"rnn step", "tensor<fp32, [1, 1, 1]> x",
       "tensor<fp32, [1, 1, 1]> out, tensor<fp32, [1, 1]> h = rnn(x = x, initial_h = tensor<fp32, [1, 1]>([[0]]), "
       "weight_ih = tensor<fp32, [1, 1]>([[2]]), weight_hh = tensor<fp32, [1, 1]>([[0]]), bias = tensor<fp32, "
       "[1]>([0.5]), output_sequence = bool(true));",
       {f32({1, 1, 1}, {1})}, {std::tanh(2.5)}, 1e-6},
      {"gru step", "tensor<fp32, [1, 1, 1]> x",
       "tensor<fp32, [1, 1, 1]> out, tensor<fp32, [1, 1]> h = gru(x = x, initial_h = tensor<fp32, [1, 1]>([[0]]), "
       "weight_ih = tensor<fp32, [3, 1]>([[0], [0], [1]]), weight_hh = tensor<fp32, [3, 1]>([[0], [0], [0]]), "
       "output_sequence = bool(true));",
       {f32({1, 1, 1}, {1})}, {0.5 * std::tanh(1.0)}, 1e-6},
      {"resize_nearest_neighbor", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2, 4]> out = resize_nearest_neighbor(x = x, target_size_height = int32(2), "
       "target_size_width = int32(4));",
       {f32({1, 1, 1, 2}, {1, 2})}, {1, 1, 2, 2, 1, 1, 2, 2}, 0},
      {"resize_bilinear aligned corners", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 1, 4]> out = resize_bilinear(x = x, target_size_height = int32(1), target_size_width = "
       "int32(4), sampling_mode = string(\"ALIGN_CORNERS\"));",
       {f32({1, 1, 1, 2}, {0, 3})}, {0, 1, 2, 3}, 1e-6},
      {"resize nearest", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2, 4]> out = resize(x = x, shape = tensor<int32, [2]>([2, 4]), resized_dims = "
       "uint32(2), interpolation_mode = string(\"NEAREST_NEIGHBOR\"), sampling_mode = string(\"DEFAULT\"));",
       {f32({1, 1, 1, 2}, {1, 2})}, {1, 1, 2, 2, 1, 1, 2, 2}, 0},
      {"upsample_bilinear aligned corners", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 1, 4]> out = upsample_bilinear(x = x, scale_factor_height = fp32(1), scale_factor_width "
       "= fp32(2), align_corners = bool(true));",
       {f32({1, 1, 1, 2}, {0, 3})}, {0, 1, 2, 3}, 1e-6},
      {"crop_resize", "tensor<fp32, [1, 1, 2, 2]> x",
       "tensor<fp32, [1, 1, 1, 2, 2]> out = crop_resize(x = x, roi = tensor<fp32, [1, 4]>([[0, 0, 1, 1]]), "
       "target_height = int32(2), target_width = int32(2), sampling_mode = string(\"ALIGN_CORNERS\"));",
       {f32({1, 1, 2, 2}, {0, 1, 2, 3})}, {0, 1, 2, 3}, 1e-6},
      {"upsample_nearest_neighbor", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 2, 4]> out = upsample_nearest_neighbor(x = x, scale_factor_height = fp32(2), "
       "scale_factor_width = fp32(2));",
       {f32({1, 1, 1, 2}, {1, 2})}, {1, 1, 2, 2, 1, 1, 2, 2}, 0},
      {"crop", "tensor<fp32, [1, 1, 3, 3]> x",
       "tensor<fp32, [1, 1, 1, 2]> out = crop(x = x, crop_height = tensor<int32, [2]>([1, 1]), crop_width = "
       "tensor<int32, [2]>([0, 1]));",
       {f32({1, 1, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8})}, {3, 4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto out = compile(program(c.inputs, c.body, "out"))->run(c.values);
      const auto got = numbers(out.at(0));
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << i;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// fp16 activations large enough that the layer's conversions to and from
// fp32 are split over the pool: every row must come back from its own
// chunks, normalised as on one thread.
TEST(InterpreterTest, LargeFp16ActivationsConvertInChunksWithTheSerialResults) {
  constexpr std::int64_t kRows = 300, kWidth = 512;  // 153,600 elements
  BundleWriter w;
  auto& f = w.function("main");
  f.input("x", {ElementType::fp32, {1, kRows, kWidth}})
      .operation("cast", {{"x", Arg::value("x")}, {"dtype", Arg::string("fp16")}},
                 {{"h", {ElementType::fp16, {1, kRows, kWidth}}}})
      .operation("layer_norm",
                 {{"x", Arg::value("h")}, {"axes", Arg::tensor({ElementType::int32, {1}}, {-1})},
                  {"epsilon", Arg::tensor({ElementType::fp16, {}}, {1e-5})}},
                 {{"n", {ElementType::fp16, {1, kRows, kWidth}}}})
      .operation("cast", {{"x", Arg::value("n")}, {"dtype", Arg::string("fp32")}},
                 {{"y", {ElementType::fp32, {1, kRows, kWidth}}}})
      .output("y");
  TemporaryDirectory tmp;
  const Model model = Model::load(w.write(tmp.path(), "Norm.mlmodelc"));
  std::vector<float> in(static_cast<std::size_t>(kRows * kWidth));
  // Each row its own offset and spread, so a row read from another's place
  // comes out wrong.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto row = static_cast<double>(i / kWidth), column = static_cast<double>(i % kWidth);
    in[i] = static_cast<float>(row * 0.5 + (1.0 + row / 100.0) * std::sin(column * 0.37 + row));
  }
  const auto y = model.prediction(DictionaryFeatureProvider{{"x", array({1, kRows, kWidth}, in)}}).multiArray("y").toFloatVector();
  ASSERT_EQ(y.size(), in.size());
  int wrong = 0;
  for (std::int64_t r = 0; r < kRows; ++r) {
    double mean = 0, square = 0;
    std::vector<double> h(kWidth);
    for (std::int64_t c = 0; c < kWidth; ++c) {
      h[c] = dsp::halfToFloat(dsp::floatToHalf(in[static_cast<std::size_t>(r * kWidth + c)]));
      mean += h[c];
    }
    mean /= kWidth;
    for (const double v : h) square += (v - mean) * (v - mean);
    const double deviation = std::sqrt(square / kWidth + 1e-5);
    for (std::int64_t c = 0; c < kWidth; ++c) {
      const double expected = (h[c] - mean) / deviation;
      wrong += std::abs(y[static_cast<std::size_t>(r * kWidth + c)] - expected) > 4e-3 * std::max(1.0, std::abs(expected));
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A small network touching several families, for the model-level tests.
BundleWriter mixedNetwork() {
  BundleWriter w;
  auto& f = w.function("main");
  std::vector<double> weights(8 * 4);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(static_cast<double>(i)) * 0.5;
  f.input("x", {ElementType::fp32, {1, 4}})
      .constant("w", {ElementType::fp16, {8, 4}}, weights)
      .operation("linear", {{"x", Arg::value("x")}, {"weight", Arg::value("w")}}, {{"h", {ElementType::fp32, {1, 8}}}})
      .operation("gelu", {{"x", Arg::value("h")}}, {{"g", {ElementType::fp32, {1, 8}}}})
      .operation("softmax", {{"x", Arg::value("g")}, {"axis", Arg::int32(-1)}}, {{"p", {ElementType::fp32, {1, 8}}}})
      .operation("reduce_max", {{"x", Arg::value("p")}, {"axes", Arg::tensor({ElementType::int32, {1}}, {1})}},
                 {{"m", {ElementType::fp32, {1}}}})
      .operation("concat", {{"values", Arg::list({Arg::value("p"), Arg::value("g")})}, {"axis", Arg::int32(0)}},
                 {{"y", {ElementType::fp32, {2, 8}}}})
      .output("y")
      .output("m");
  return w;
}

TEST(InterpreterTest, EightThreadsPredictingAtOnceGiveTheSerialResults) {
  TemporaryDirectory tmp;
  const Model model = Model::load(mixedNetwork().write(tmp.path(), "Mixed.mlmodelc"));
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<MultiArray> inputs;
  std::vector<std::vector<float>> expected;
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(array({1, 4}, {0.1f * t, -0.2f, 0.3f + t, 1.0f / (t + 1)}));
    expected.push_back(model.prediction(DictionaryFeatureProvider{{"x", inputs.back()}}).multiArray("y").toFloatVector());
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const auto y = model.prediction(DictionaryFeatureProvider{{"x", inputs[t]}}).multiArray("y").toFloatVector();
        mismatches[t] += y != expected[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(InterpreterTest, OutputBackingsAreWrittenInPlaceUnlessTheyAreAnInput) {
  BundleWriter w;
  w.function("main")
      .input("x", {ElementType::fp32, {1, 4}})
      .operation("reverse", {{"x", Arg::value("x")}, {"axes", Arg::tensor({ElementType::int32, {1}}, {1})}},
                 {{"y", {ElementType::fp32, {1, 4}}}})
      .output("y");
  TemporaryDirectory tmp;
  const fs::path path = w.write(tmp.path(), "Reverse.mlmodelc");
  const auto loaded = makeBackend()->load(path, {}, {});
  const std::vector<float> reversed = {4, 3, 2, 1};

  // A dense backing of the output's type receives the result directly.
  MultiArray x = array({1, 4}, {1, 2, 3, 4});
  const MultiArray backing = MultiArray::make({1, 4}, DataType::float32);
  PredictionOptions options;
  options.outputBackings()["y"] = backing;
  EXPECT_TRUE(loaded->predict(DictionaryFeatureProvider{{"x", x}}, nullptr, options, {}).multiArray("y") == backing);
  EXPECT_EQ(backing.toFloatVector(), reversed);

  // A backing that is also the input would be overwritten while still being
  // read: the result goes elsewhere and reaches the backing afterwards.
  options.outputBackings()["y"] = x;
  const MultiArray separate = loaded->predict(DictionaryFeatureProvider{{"x", x}}, nullptr, options, {}).multiArray("y");
  EXPECT_FALSE(separate == x);
  EXPECT_EQ(separate.toFloatVector(), reversed);
  const Model model = Model::load(path);
  EXPECT_TRUE(model.prediction(DictionaryFeatureProvider{{"x", x}}, options).multiArray("y") == x);
  EXPECT_EQ(x.toFloatVector(), reversed);

  // A backing of another element type gets the converted values.
  const MultiArray half = MultiArray::make({1, 4}, DataType::float16);
  options.outputBackings()["y"] = half;
  EXPECT_TRUE(model.prediction(DictionaryFeatureProvider{{"x", array({1, 4}, {1, 2, 3, 4})}}, options).multiArray("y") ==
              half);
  EXPECT_EQ(half.toFloatVector(), reversed);

  // Without a backing the result is the interpreter's own buffer, not the input's.
  EXPECT_NE(model.prediction(DictionaryFeatureProvider{{"x", x}}).multiArray("y").data(), x.data());
}

// A bundle whose description declares an output its program does not
// return: the prediction fails naming it, with or without a backing for it,
// rather than leaving the backing as it was.
TEST(InterpreterTest, ADeclaredOutputTheProgramDoesNotReturnFailsThePrediction) {
  BundleWriter w;
  w.function("main")
      .input("x", {ElementType::fp32, {1, 4}})
      .operation("relu", {{"x", Arg::value("x")}}, {{"y", {ElementType::fp32, {1, 4}}}})
      .output("y");
  TemporaryDirectory tmp;
  const fs::path path = w.write(tmp.path(), "Declared.mlmodelc");
  BundleDescription declared = w.description();
  declared.model.outputs.push_back(FeatureDescription::array("probs", {1, 4}, DataType::float32));
  writeBytes(path / "coremldata.bin", test_support::ml::encodeContainer(declared));
  std::ofstream(path / "metadata.json") << test_support::ml::encodeMetadataJson(declared);
  const Model model = Model::load(path);
  ASSERT_EQ(model.description().outputNames(), (std::vector<std::string>{"probs", "y"}));

  PredictionOptions backed;
  backed.outputBackings()["probs"] = array({1, 4}, {7, 7, 7, 7});
  for (const PredictionOptions& options : {PredictionOptions{}, backed}) {
    try {
      model.prediction(DictionaryFeatureProvider{{"x", array({1, 4}, {1, -2, 3, -4})}}, options);
      ADD_FAILURE() << "no error";
    } catch (const MLError& e) {
      EXPECT_EQ(e.code(), MLError::Code::predictionFailed);
      EXPECT_STREQ(e.what(), "Model Declared.mlmodelc: the prediction did not produce output 'probs'");
    }
  }
}

TEST(InterpreterTest, ScalarInputTakesAOneElementArray) {
  BundleWriter w;
  w.function("main")
      .input("s", {ElementType::fp32, {}})
      .operation("mul", {{"x", Arg::value("s")}, {"y", Arg::fp32(2)}}, {{"y", {ElementType::fp32, {}}}})
      .output("y");
  TemporaryDirectory tmp;
  const Model model = Model::load(w.write(tmp.path(), "Scalar.mlmodelc"));
  EXPECT_EQ(predictOne(model, "s", array({1}, {1.5f}), "y"), (std::vector<float>{3}));
}

TEST(InterpreterTest, StopsBetweenOperationsWhenCancelled) {
  const auto f = compile(program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y"));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(f->run({tensor(ElementType::fp32, {2}, {1, -1})}, {}, stop.get_token()), platform::sys::CancellationError);
  EXPECT_EQ(numbers(f->run({tensor(ElementType::fp32, {2}, {1, -1})}).at(0)), (std::vector<double>{1, 0}));
}

TEST(InterpreterTest, FaultsNameTheOperation) {
  // At load: what this runtime does not run is unsupported; a constant
  // computation that cannot succeed is corrupt.
  struct LoadCase {
    const char* name;
    std::string text;
    ProgramError::Kind kind;
    const char* message;
    int line = 4;
  };
  const std::vector<LoadCase> loads = {
      {"unknown mode", program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = gelu(x = x, mode = string(\"CUBIC\"));", "y"),
       ProgramError::Kind::unsupported, "operation 'gelu' with mode 'CUBIC'"},
      {"unknown parameter",
       program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x, slope = fp32(1));", "y"),
       ProgramError::Kind::unsupported, "operation 'relu' with parameter 'slope'"},
      {"strings into arithmetic",
       program("", "tensor<string, [1]> s = const()[val = tensor<string, [1]>([\"a\"])];\n"
                   "tensor<fp32, [1]> y = exp(x = s);", "y"),
       ProgramError::Kind::unsupported, "operation 'exp' with string 'x'", 5},
      {"constant gather out of range",
       program("", "tensor<fp32, [1]> y = gather(x = tensor<fp32, [2]>([1, 2]), indices = tensor<int32, "
                   "[1]>([5]), axis = int32(0));", "y"),
       ProgramError::Kind::corrupt, "index 5 is out of range"},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.name);
    try {
      compile(c.text);
      ADD_FAILURE() << "compiled";
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.location().line, c.line);
    }
  }
  // At run time: a bad index from an input fails the prediction, naming the operation and its line.
  const auto f = compile(program("tensor<int32, [1]> i",
                                 "tensor<fp32, [1]> y = gather(x = tensor<fp32, [2]>([1, 2]), indices = i, axis = "
                                 "int32(0));",
                                 "y"));
  try {
    f->run({tensor(ElementType::int32, {1}, {-3})});
    ADD_FAILURE() << "ran";
  } catch (const MLError& e) {
    EXPECT_EQ(e.code(), MLError::Code::predictionFailed);
    EXPECT_NE(std::string(e.what()).find("operation 'gather' (model.mil line 4"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("index -3 is out of range"), std::string::npos) << e.what();
  }
  // A result that contradicts its declaration is a fault, not silently reshaped.
  const auto mismatch = compile(program("tensor<fp32, [2]> x", "tensor<fp32, [3]> y = relu(x = x);", "y"));
  try {
    mismatch->run({tensor(ElementType::fp32, {2}, {1, 2})});
    ADD_FAILURE() << "ran";
  } catch (const MLError& e) {
    EXPECT_NE(std::string(e.what()).find("produced shape [2] where the program declares [3]"), std::string::npos)
        << e.what();
  }
  // Inputs that do not fit the declared type are refused before anything runs.
  EXPECT_THROW(f->run({tensor(ElementType::fp32, {1}, {0})}), MLError);
  EXPECT_THROW(f->run({tensor(ElementType::int32, {2}, {0, 0})}), MLError);
}

// A NaN reaching a clamping activation stays NaN, as in other runtimes:
// turned into a number it would let a model fed NaN answer plausibly, past
// the checks on its outputs. fp32 and fp16, 39 elements (a vector loop and
// a tail), and the relu fused into the product before it.
TEST(InterpreterTest, ClampingActivationsKeepNaN) {
  const char* const operations[] = {
      "relu(x = x)",
      "relu6(x = x)",
      "clip(x = x, alpha = fp32(-1), beta = fp32(2))",
      "clamped_relu(x = x, alpha = fp32(0.1), beta = fp32(1.5))",
      "thresholded_relu(x = x, alpha = fp32(1))",
      "threshold(x = x, alpha = fp32(0.5))",
      "leaky_relu(x = x, alpha = fp32(0.2))",
      "sigmoid_hard(x = x, alpha = fp32(0.2), beta = fp32(0.5))",
  };
  constexpr std::int64_t kCount = 39;
  const std::set<std::int64_t> nanAt = {3, 37};
  std::vector<double> values(kCount);
  for (std::int64_t i = 0; i < kCount; ++i) values[i] = nanAt.count(i) ? std::nan("") : 0.25 * (i % 9) - 1;
  for (const char* operation : operations) {
    for (const char* type : {"fp32", "fp16"}) {
      SCOPED_TRACE(std::string(operation) + " " + type);
      const std::string t = std::string("tensor<") + type + ", [39]>";
      const auto out = compile(program(t + " x", t + " y = " + operation + ";", "y"))
                           ->run({tensor(std::string(type) == "fp32" ? ElementType::fp32 : ElementType::fp16,
                                         {kCount}, values)});
      for (std::int64_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(std::isnan(out.at(0).number(i)), nanAt.count(i) == 1) << i;
      }
    }
  }
  const auto fused = compile(program("tensor<fp32, [2, 2]> x",
                                     "tensor<fp32, [2, 3]> h = linear(x = x, weight = tensor<fp32, [3, 2]>([[1, 0], "
                                     "[0, 1], [-1, -1]]), bias = tensor<fp32, [3]>([0, 0, -5]));\n"
                                     "tensor<fp32, [2, 3]> y = relu(x = h);",
                                     "y"));
  EXPECT_EQ(fused->stepCount(), 1u);
  const auto out = fused->run({tensor(ElementType::fp32, {2, 2}, {1, 2, std::nan(""), 3})});
  const std::vector<double> got = numbers(out.at(0));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 3), (std::vector<double>{1, 2, 0}));
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(std::isnan(got[i])) << i;
}

TEST(InterpreterTest, UnimplementedOperationIsReportedUnsupportedAtLoad) {
  BundleWriter w;
  w.function("main")
      .input("x", {ElementType::fp32, {2}})
      .operation("relu", {{"x", Arg::value("x")}}, {{"r", {ElementType::fp32, {2}}}})
      .operation("custom_layer", {{"x", Arg::value("r")}}, {{"y", {ElementType::fp32, {2}}}})
      .output("y");
  TemporaryDirectory tmp;
  try {
    Model::load(w.write(tmp.path(), "Random.mlmodelc"));
    FAIL() << "loaded";
  } catch (const ModelLoadError& e) {
    EXPECT_EQ(e.kind(), ModelLoadError::Kind::unsupported);
    EXPECT_EQ(std::string(e.what()).rfind("Compiled model Random.mlmodelc is unsupported on this platform: operation "
                                          "'custom_layer' (model.mil line 6",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace
}  // namespace platform::ml::program

namespace platform::ml::program {
namespace pipeline_test {

namespace fs = std::filesystem;

// The "weighted" pipeline of the shared fixtures made runnable: its program
// texts, a container from its metadata.json, and in each stage the weight
// file its program names, rebuilt from the stated values.
fs::path stageWeightedPipeline(const fs::path& into) {
  const fs::path source = fs::path(KV_ML_PROGRAM_FIXTURES) / "mlmodelc-export" / "weighted" / "expected.mlmodelc";
  const fs::path bundle = into / "weighted.mlmodelc";
  fs::create_directories(bundle);
  fs::copy_file(source / "metadata.json", bundle / "metadata.json");
  test_support::ml::WeightFileWriter weights;
  EXPECT_EQ(weights.add(ElementType::fp32, {0.25, -0.25, 0.5, -0.5}), 64u);
  const auto bytes = weights.bytes();
  for (const char* stage : {"model0", "model1"}) {
    fs::create_directories(bundle / stage / "weights");
    fs::copy_file(source / stage / "model.mil", bundle / stage / "model.mil");
    std::ofstream(bundle / stage / "weights" / "weights.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const auto container =
      test_support::ml::encodeContainer(readMetadataJson(platform::sys::readFile(bundle / "metadata.json")));
  std::ofstream(bundle / "coremldata.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
  return bundle;
}

TEST(PipelineTest, WeightedFixtureRunsItsStagesInOrderPassingOutputsByName) {
  test_support::TemporaryDirectory tmp;
  const Model model = Model::load(stageWeightedPipeline(tmp.path()));
  const std::vector<float> x = {0.1f, 1, -2, 3.3f}, w = {0.25f, -0.25f, 0.5f, -0.5f};
  MultiArray input = MultiArray::make({4}, DataType::float32);
  for (std::int64_t i = 0; i < 4; ++i) input.setValue(i, x[static_cast<std::size_t>(i)]);
  const auto out = model.prediction(DictionaryFeatureProvider{{"input", input}});
  const MultiArray rounded = out.multiArray("rounded"), result = out.multiArray("result");
  ASSERT_TRUE(rounded);
  ASSERT_TRUE(result);
  EXPECT_EQ(rounded.dataType(), DataType::float16);
  EXPECT_EQ(result.dataType(), DataType::float32);
  for (std::size_t i = 0; i < 4; ++i) {
    // The first stage rounds x + w to half precision; the second adds w again.
    const float half = dsp::halfToFloat(dsp::floatToHalf(x[i] + w[i]));
    EXPECT_EQ(rounded[static_cast<std::int64_t>(i)], half) << i;
    EXPECT_EQ(result[static_cast<std::int64_t>(i)], half + w[i]) << i;
  }
  // A pipeline has no functions to choose from.
  ModelConfiguration named;
  named.functionName = "main";
  EXPECT_THROW(Model::load(tmp.path() / "weighted.mlmodelc", named), MLError);
}

}  // namespace pipeline_test
}  // namespace platform::ml::program

namespace platform::ml::program {
namespace fusion_test {

using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::ml::Storage;

std::vector<double> ramp(std::size_t n, double scale, double offset) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = offset + scale * static_cast<double>((i * 7919) % 23) / 23.0;
  return v;
}

// linear -> add bias -> relu -> matmul -> add bias -> gelu, and conv -> batch_norm -> silu.
// With `exposeIntermediates` every intermediate is also an output, so
// nothing may be merged.
std::shared_ptr<const ExecutableFunction> layers(bool exposeIntermediates, bool convBias) {
  BundleWriter w;
  auto& f = w.function("main");
  const auto fp32 = ElementType::fp32;
  f.input("x", {fp32, {2, 8}})
      .input("z", {fp32, {1, 4, 10}})
      .constant("W", {fp32, {16, 8}}, ramp(128, 0.5, -0.25), Storage::inlined)
      .constant("b", {fp32, {16}}, ramp(16, 1, -0.5), Storage::inlined)
      .constant("M", {fp32, {16, 4}}, ramp(64, 0.4, -0.2), Storage::inlined)
      .constant("c", {fp32, {1, 4}}, ramp(4, 1, 0.1), Storage::inlined)
      .constant("K", {fp32, {6, 4, 3}}, ramp(72, 0.6, -0.3), Storage::inlined)
      .constant("kb", {fp32, {6}}, ramp(6, 1, -0.5), Storage::inlined)
      .constant("mean", {fp32, {6}}, ramp(6, 0.2, -0.1), Storage::inlined)
      .constant("var", {fp32, {6}}, ramp(6, 2, 0.5), Storage::inlined)
      .constant("gamma", {fp32, {6}}, ramp(6, 1, 0.5), Storage::inlined)
      .constant("beta", {fp32, {6}}, ramp(6, 0.5, -0.25), Storage::inlined)
      .operation("linear", {{"x", Arg::value("x")}, {"weight", Arg::value("W")}}, {{"h", {fp32, {2, 16}}}})
      .operation("add", {{"x", Arg::value("b")}, {"y", Arg::value("h")}}, {{"hb", {fp32, {2, 16}}}})
      .operation("relu", {{"x", Arg::value("hb")}}, {{"r", {fp32, {2, 16}}}})
      .operation("matmul", {{"x", Arg::value("r")}, {"y", Arg::value("M")}}, {{"m", {fp32, {2, 4}}}})
      .operation("add", {{"x", Arg::value("m")}, {"y", Arg::value("c")}}, {{"mc", {fp32, {2, 4}}}})
      .operation("gelu", {{"x", Arg::value("mc")}, {"mode", Arg::string("TANH_APPROXIMATION")}}, {{"g", {fp32, {2, 4}}}});
  test_support::ml::Named conv = {{"x", Arg::value("z")}, {"weight", Arg::value("K")}, {"pad_type", Arg::string("same")}};
  if (convBias) conv.emplace_back("bias", Arg::value("kb"));
  f.operation("conv", conv, {{"k", {fp32, {1, 6, 10}}}})
      .operation("batch_norm",
                 {{"x", Arg::value("k")}, {"mean", Arg::value("mean")}, {"variance", Arg::value("var")},
                  {"gamma", Arg::value("gamma")}, {"beta", Arg::value("beta")}, {"epsilon", Arg::fp32(1e-3f)}},
                 {{"bn", {fp32, {1, 6, 10}}}})
      .operation("silu", {{"x", Arg::value("bn")}}, {{"s", {fp32, {1, 6, 10}}}});
  f.output("g").output("s");
  if (exposeIntermediates) {
    for (const char* name : {"h", "hb", "r", "m", "mc", "k", "bn"}) f.output(name);
  }
  return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(w.programText(), {})), "main");
}

TensorValue filled(std::vector<std::int64_t> shape, double scale) {
  TensorValue v = TensorValue::allocate(ElementType::fp32, Dims(shape));
  const auto values = ramp(static_cast<std::size_t>(v.count), scale, -scale / 2);
  for (std::int64_t i = 0; i < v.count; ++i) v.mutableAs<float>()[i] = static_cast<float>(values[static_cast<std::size_t>(i)]);
  return v;
}

TEST(FusionTest, BiasActivationAndBatchNormMergeIntoTheirLayerWithTheSameResults) {
  for (const bool convBias : {false, true}) {
    SCOPED_TRACE(convBias);
    const auto merged = layers(false, convBias);
    const auto separate = layers(true, convBias);
    EXPECT_EQ(merged->stepCount(), 3u);
    EXPECT_EQ(separate->stepCount(), 9u);
    const auto a = merged->run({filled({2, 8}, 4), filled({1, 4, 10}, 3)});
    const auto b = separate->run({filled({2, 8}, 4), filled({1, 4, 10}, 3)});
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(a[k].count, b[k].count);
      for (std::int64_t i = 0; i < a[k].count; ++i) {
        EXPECT_NEAR(a[k].number(i), b[k].number(i), 1e-5 * (1 + std::abs(b[k].number(i)))) << k << " " << i;
      }
    }
  }
}

// Half-precision weights of a linear layer and of a 1x1 convolution (with a
// batch norm folded into it) give the results of the same values in fp32:
// the two are prepared differently (fp16 weights are rearranged at load),
// over sizes with ragged tile edges.
TEST(FusionTest, HalfPrecisionWeightsGiveTheResultsOfTheirValuesInSinglePrecision) {
  auto compile = [](ElementType weights) {
    BundleWriter w;
    auto& f = w.function("main");
    const auto fp32 = ElementType::fp32;
    // Values exact in fp16, so both networks hold the same weights.
    auto halfExact = [](std::vector<double> v) {
      for (auto& e : v) e = std::round(e * 256) / 256;
      return v;
    };
    f.input("x", {fp32, {37, 70}})
        .input("z", {fp32, {1, 70, 45}})
        .constant("W", {weights, {50, 70}}, halfExact(ramp(50 * 70, 0.5, -0.25)), Storage::inlined)
        .constant("b", {fp32, {50}}, ramp(50, 1, -0.5), Storage::inlined)
        .constant("K", {weights, {29, 70, 1}}, halfExact(ramp(29 * 70, 0.6, -0.3)), Storage::inlined)
        .constant("mean", {fp32, {29}}, ramp(29, 0.2, -0.1), Storage::inlined)
        .constant("var", {fp32, {29}}, ramp(29, 2, 0.5), Storage::inlined)
        .operation("linear", {{"x", Arg::value("x")}, {"weight", Arg::value("W")}, {"bias", Arg::value("b")}},
                   {{"h", {fp32, {37, 50}}}})
        .operation("silu", {{"x", Arg::value("h")}}, {{"s", {fp32, {37, 50}}}})
        .operation("conv", {{"x", Arg::value("z")}, {"weight", Arg::value("K")}}, {{"k", {fp32, {1, 29, 45}}}})
        .operation("batch_norm", {{"x", Arg::value("k")}, {"mean", Arg::value("mean")}, {"variance", Arg::value("var")}},
                   {{"bn", {fp32, {1, 29, 45}}}});
    f.output("s").output("bn");
    return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(w.programText(), {})), "main");
  };
  const auto half = compile(ElementType::fp16)->run({filled({37, 70}, 2), filled({1, 70, 45}, 3)});
  const auto single = compile(ElementType::fp32)->run({filled({37, 70}, 2), filled({1, 70, 45}, 3)});
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(half[k].count, single[k].count);
    for (std::int64_t i = 0; i < half[k].count; ++i) {
      EXPECT_NEAR(half[k].number(i), single[k].number(i), 1e-4 * (1 + std::abs(single[k].number(i)))) << k << " " << i;
    }
  }
}

}  // namespace fusion_test
}  // namespace platform::ml::program

namespace platform::ml::program {
namespace reuse_test {

// Elementwise results may take over the buffer of an operand that dies with
// them, but never one a caller, a view or a later step still reads.
TEST(BufferReuseTest, AnOperandStillReadElsewhereIsNeverOverwritten) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [2, 2]> x) {
    tensor<fp32, [2, 2]> caller = relu(x = x);
    tensor<fp32, [2, 2]> e = exp(x = caller);
    tensor<fp32, [4]> view = reshape(x = e, shape = tensor<int32, [1]>([4]));
    tensor<fp32, [2, 2]> shifted = add(x = e, y = fp32(1));
    tensor<fp32, [2, 2]> s = sqrt(x = shifted);
    tensor<fp32, [2, 2]> twice = mul(x = s, y = fp32(2));
    tensor<fp32, [2, 2]> again = add(x = twice, y = s);
  } -> (view, again);
}
)",
                                                                    {}));
  const auto f = ExecutableFunction::compile(program, "main");
  TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{2, 2}));
  const std::vector<float> in = {0, 1, -2, 0.5f};
  std::copy(in.begin(), in.end(), x.mutableAs<float>());
  const auto out = f->run({x});
  for (std::size_t i = 0; i < 4; ++i) {
    const float e = std::exp(std::max(in[i], 0.0f)), s = std::sqrt(e + 1);
    EXPECT_FLOAT_EQ(static_cast<float>(out[0].number(static_cast<std::int64_t>(i))), e) << i;
    EXPECT_FLOAT_EQ(static_cast<float>(out[1].number(static_cast<std::int64_t>(i))), 3 * s) << i;
    EXPECT_EQ(x.as<float>()[i], in[i]) << i;  // the caller's input is untouched
  }
}

// From the second run of a shape on, values live in a planned arena where
// values of disjoint lifetimes share memory; a result a caller still holds
// (here a view of a planned value) keeps its memory from being handed out
// again, in the same run and in later ones.
TEST(BufferReuseTest, PlannedMemoryIsNeverHandedOutWhileAResultStillHoldsIt) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [4]> x) {
    tensor<fp32, [4]> a = exp(x = x);
    tensor<fp32, [2, 2]> view = reshape(x = a, shape = tensor<int32, [2]>([2, 2]));
    tensor<fp32, [4]> b = add(x = x, y = fp32(1));
    tensor<fp32, [4]> c = mul(x = b, y = fp32(2));
  } -> (view, c);
}
)",
                                                                    {}));
  const auto f = ExecutableFunction::compile(program, "main");
  auto input = [](float base) {
    TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{4}));
    for (int i = 0; i < 4; ++i) x.mutableAs<float>()[i] = base + static_cast<float>(i);
    return x;
  };
  auto check = [](const std::vector<TensorValue>& out, float base) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(static_cast<float>(out[0].number(i)), std::exp(base + static_cast<float>(i))) << base;
      EXPECT_FLOAT_EQ(static_cast<float>(out[1].number(i)), 2 * (base + static_cast<float>(i) + 1)) << base;
    }
  };
  check(f->run({input(0)}), 0);
  const auto second = f->run({input(1)});
  check(second, 1);
  for (float base : {-1.0f, 0.5f, 2.0f}) check(f->run({input(base)}), base);
  check(second, 1);  // untouched by the runs after it
}

// A view keeps its maker's buffer until the view's last reader: the plan
// must not lay a later value over that buffer, or the value finds its region
// held and allocates a buffer of its own on every run (a large one faults
// its pages in anew each time).
TEST(BufferReuseTest, AValueReadThroughAViewKeepsItsPlannedMemoryUntilTheViewsLastReader) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [4096]> x) {
    tensor<fp32, [4096]> a = exp(x = x);
    tensor<fp32, [64, 64]> view = reshape(x = a, shape = tensor<int32, [2]>([64, 64]));
    tensor<fp32, [4096]> b = add(x = x, y = fp32(1));
    tensor<fp32, [64, 64]> square = reshape(x = b, shape = tensor<int32, [2]>([64, 64]));
    tensor<fp32, [64, 64]> sum = add(x = view, y = square);
  } -> (sum);
}
)",
                                                                    {}));
  const auto f = ExecutableFunction::compile(program, "main");
  auto input = [](float base) {
    TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{4096}));
    for (int i = 0; i < 4096; ++i) x.mutableAs<float>()[i] = base + static_cast<float>(i % 7) / 8;
    return x;
  };
  f->run({input(0)});  // records the plan
  const std::uint64_t before = unplannedBufferCount();
  for (const float base : {0.5f, -1.0f}) {
    const auto out = f->run({input(base)});
    for (int i = 0; i < 4096; ++i) {
      const float x = base + static_cast<float>(i % 7) / 8;
      ASSERT_FLOAT_EQ(static_cast<float>(out[0].number(i)), std::exp(x) + x + 1) << i;
    }
  }
  EXPECT_EQ(unplannedBufferCount(), before);
}

// Large elementwise operations and softmaxes are split over the shared
// pool; every element still gets its own result, in place or not.
TEST(BufferReuseTest, LargeElementwiseOperationsAndSoftmaxesSplitOverThePoolGiveEveryElementItsResult) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [64, 1031]> x, tensor<fp32, [64, 1031]> z, tensor<fp32, [64, 1]> w) {
    tensor<fp32, [64, 1031]> sum = add(x = x, y = z);
    tensor<fp32, [64, 1031]> half = mul(x = sum, y = fp32(0.5));
    tensor<fp32, [64, 1031]> gate = sigmoid(x = half);
    tensor<fp32, [64, 1031]> rows = softmax(x = x, axis = int32(-1));
    tensor<fp32, [64, 1031]> columns = softmax(x = z, axis = int32(0));
    tensor<fp32, [64, 1031]> weighted = mul(x = w, y = z);
  } -> (half, gate, rows, columns, weighted);
}
)",
                                                                    {}));
  const auto f = ExecutableFunction::compile(program, "main");
  const std::int64_t r = 64, c = 1031;
  auto input = [&](int seed) {
    TensorValue v = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{r, c}));
    for (std::int64_t i = 0; i < v.count; ++i) {
      v.mutableAs<float>()[i] = static_cast<float>(((i * 7919 + seed * 104729) % 2003) - 1001) / 250.0f;
    }
    return v;
  };
  const TensorValue x = input(1), z = input(2);
  // One weight per row, broadcast along it: a different value in each run.
  TensorValue w = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{r, 1}));
  for (std::int64_t i = 0; i < r; ++i) w.mutableAs<float>()[i] = static_cast<float>(i + 1) / 8.0f;
  auto at = [&](const TensorValue& v, std::int64_t i, std::int64_t j) { return static_cast<double>(v.as<float>()[i * c + j]); };
  for (int run = 0; run < 2; ++run) {
    const auto out = f->run({input(1), input(2), w});
    for (std::int64_t i = 0; i < r; ++i) {
      double rowMax = -1e30, rowSum = 0;
      for (std::int64_t j = 0; j < c; ++j) rowMax = std::max(rowMax, at(x, i, j));
      for (std::int64_t j = 0; j < c; ++j) rowSum += std::exp(at(x, i, j) - rowMax);
      for (std::int64_t j = 0; j < c; ++j) {
        const std::int64_t k = i * c + j;
        const double half = 0.5 * (at(x, i, j) + at(z, i, j));
        ASSERT_NEAR(out[0].number(k), half, 1e-6) << k;
        ASSERT_NEAR(out[1].number(k), 1 / (1 + std::exp(-half)), 1e-6) << k;
        ASSERT_NEAR(out[2].number(k), std::exp(at(x, i, j) - rowMax) / rowSum, 1e-6) << k;
        ASSERT_EQ(out[4].number(k), static_cast<double>(w.as<float>()[i] * z.as<float>()[k])) << k;
      }
    }
    for (std::int64_t j = 0; j < c; ++j) {
      double columnMax = -1e30, columnSum = 0;
      for (std::int64_t i = 0; i < r; ++i) columnMax = std::max(columnMax, at(z, i, j));
      for (std::int64_t i = 0; i < r; ++i) columnSum += std::exp(at(z, i, j) - columnMax);
      for (std::int64_t i = 0; i < r; ++i) {
        ASSERT_NEAR(out[3].number(i * c + j), std::exp(at(z, i, j) - columnMax) / columnSum, 1e-6) << i << " " << j;
      }
    }
  }
}

}  // namespace reuse_test
}  // namespace platform::ml::program

namespace platform::ml::program {
namespace transpose_test {

TEST(FusionTest, ATransposeUndoneByTheNextCancelsAndOneThatIsNotStays) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [2, 3, 4]> x) {
    tensor<fp32, [3, 4, 2]> a = transpose(x = x, perm = tensor<int32, [3]>([1, 2, 0]));
    tensor<fp32, [2, 3, 4]> b = transpose(x = a, perm = tensor<int32, [3]>([2, 0, 1]));
    tensor<fp32, [3, 4, 2]> c = transpose(x = b, perm = tensor<int32, [3]>([1, 2, 0]));
    tensor<fp32, [3, 4, 2]> d = relu(x = c);
  } -> (b, d);
}
)",
                                                                    {}));
  const auto f = ExecutableFunction::compile(program, "main");
  EXPECT_EQ(f->stepCount(), 3u);  // a+b cancel; c stays a transpose
  TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{2, 3, 4}));
  for (int i = 0; i < 24; ++i) x.mutableAs<float>()[i] = static_cast<float>(i);
  const auto out = f->run({x});
  for (int i = 0; i < 24; ++i) EXPECT_EQ(out[0].number(i), i);
  // d[j, k, i] = x[i, j, k]
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out[1].number((j * 4 + k) * 2 + i), (i * 3 + j) * 4 + k);
    }
  }
}

// Transposes feeding a matrix product are read by the product in place;
// the results are those of the transposes written out (here kept by
// exposing each transposed value as an output too).
TEST(FusionTest, ATransposeReadInPlaceByAProductGivesTheResultsOfTheTransposeWrittenOut) {
  auto compile = [](bool exposeTransposes) {
    std::string text = R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [1, 5, 2, 3]> q, tensor<fp32, [1, 5, 2, 3]> k, tensor<fp32, [2, 4, 6]> a,
                   tensor<fp32, [4, 3]> w, tensor<fp32, [4, 6]> wl, tensor<fp32, [4]> bl, tensor<fp32, [2, 3]> wn) {
    tensor<fp32, [2, 4, 6]> a2 = exp(x = a);
    tensor<fp32, [1, 2, 5, 3]> qt = transpose(x = q, perm = tensor<int32, [4]>([0, 2, 1, 3]));
    tensor<fp32, [1, 2, 5, 3]> kt = transpose(x = k, perm = tensor<int32, [4]>([0, 2, 1, 3]));
    tensor<fp32, [1, 2, 5, 5]> s = matmul(x = qt, y = kt, transpose_x = bool(false), transpose_y = bool(true));
    tensor<fp32, [1, 2, 5, 3]> qt2 = transpose(x = q, perm = tensor<int32, [4]>([0, 2, 1, 3]));
    tensor<fp32, [1, 2, 3, 5]> ktt = transpose(x = k, perm = tensor<int32, [4]>([0, 2, 3, 1]));
    tensor<fp32, [1, 2, 5, 5]> s2 = matmul(x = qt2, y = ktt, transpose_x = bool(false), transpose_y = bool(false));
    tensor<fp32, [2, 6, 4]> at = transpose(x = a, perm = tensor<int32, [3]>([0, 2, 1]));
    tensor<fp32, [2, 4, 4]> p = matmul(x = at, y = a2, transpose_x = bool(true), transpose_y = bool(true));
    tensor<fp32, [6, 2, 4]> ab = transpose(x = a, perm = tensor<int32, [3]>([2, 0, 1]));
    tensor<fp32, [6, 2, 4]> ab2 = mul(x = ab, y = fp32(2));
    tensor<fp32, [6, 4, 2]> nr = transpose(x = a, perm = tensor<int32, [3]>([2, 1, 0]));
    tensor<fp32, [6, 4, 3]> n = matmul(x = nr, y = wn, transpose_x = bool(false), transpose_y = bool(false));
    tensor<fp32, [4, 2, 6]> last = transpose(x = a, perm = tensor<int32, [3]>([1, 0, 2]));
    tensor<fp32, [4, 2, 4]> l = linear(x = last, weight = wl, bias = bl);
    tensor<fp32, [3, 4]> wt = transpose(x = w, perm = tensor<int32, [2]>([1, 0]));
    tensor<fp32, [4, 4]> sq = matmul(x = w, y = wt, transpose_x = bool(false), transpose_y = bool(false));
    tensor<fp32, [3, 4]> m = matmul(x = wt2, y = sq, transpose_x = bool(false), transpose_y = bool(false));
    tensor<fp32, [3, 4]> r = relu(x = m);
    tensor<fp32, [2, 6, 4]> cf = transpose(x = a, perm = tensor<int32, [3]>([0, 2, 1]));
    tensor<fp32, [2, 5, 4]> pw = conv(x = cf, weight = tensor<fp32, [5, 6, 1]>([[[-0.7143], [-0.4286], [-0.1429], [0.1429], [0.4286], [0.7143]], [[-0.5714], [-0.2857], [0.0000], [0.2857], [0.5714], [-0.7143]], [[-0.4286], [-0.1429], [0.1429], [0.4286], [0.7143], [-0.5714]], [[-0.2857], [0.0000], [0.2857], [0.5714], [-0.7143], [-0.4286]], [[-0.1429], [0.1429], [0.4286], [0.7143], [-0.5714], [-0.2857]]]), bias = tensor<fp32, [5]>([0.5, -0.25, 0, 1, 2]));
    tensor<fp32, [2, 5, 4]> pwr = relu(x = pw);
    tensor<fp32, [2, 6, 4]> cf2 = transpose(x = a, perm = tensor<int32, [3]>([0, 2, 1]));
    tensor<fp32, [2, 6, 4]> dw = conv(x = cf2, weight = tensor<fp32, [6, 1, 3]>([[[-0.7500, 0.5000, 0.0000]], [[-0.5000, 0.7500, 0.2500]], [[-0.2500, -0.7500, 0.5000]], [[0.0000, -0.5000, 0.7500]], [[0.2500, -0.2500, -0.7500]], [[0.5000, 0.0000, -0.5000]]]), pad_type = string("same"), groups = int32(6));
  } -> (s, s2, p, ab2, n, l, r, pwr, dw%s);
}
)";
    text.replace(text.find("tensor<fp32, [3, 4]> wt ="), 0,
                 "tensor<fp32, [3, 4]> wt2 = transpose(x = w, perm = tensor<int32, [2]>([-1, -2]));\n    ");
    text.replace(text.find("%s"), 2, exposeTransposes ? ", qt, kt, qt2, ktt, at, ab, nr, last, wt, wt2, cf, cf2" : "");
    return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(text, {})), "main");
  };
  const auto folded = compile(false);
  const auto written = compile(true);
  // Nine transposes read in place; the one read elementwise, the one that
  // leaves no unit stride in the product's matrices and the one feeding a
  // convolution wider than 1x1 stay.
  EXPECT_EQ(written->stepCount() - folded->stepCount(), 9u);
  auto filled = [](std::vector<std::int64_t> shape, float scale) {
    TensorValue v = TensorValue::allocate(ElementType::fp32, Dims(shape));
    for (std::int64_t i = 0; i < v.count; ++i) {
      v.mutableAs<float>()[i] = scale * static_cast<float>((i * 37) % 19 - 9) / 9.0f;
    }
    return v;
  };
  auto inputs = [&] {
    return std::vector<TensorValue>{filled({1, 5, 2, 3}, 1.5f), filled({1, 5, 2, 3}, -0.75f), filled({2, 4, 6}, 0.5f),
                                    filled({4, 3}, 2.0f),       filled({4, 6}, 1.0f),         filled({4}, 0.5f),
                                    filled({2, 3}, 1.25f)};
  };
  // Twice: the second run lays its values out in the planned arena.
  for (int run = 0; run < 2; ++run) {
    const auto a = folded->run(inputs());
    const auto b = written->run(inputs());
    ASSERT_EQ(a.size(), 9u);
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_TRUE(std::ranges::equal(a[k].shape.span(), b[k].shape.span())) << k;
      for (std::int64_t i = 0; i < a[k].count; ++i) {
        EXPECT_NEAR(a[k].number(i), b[k].number(i), 1e-5 * (1 + std::abs(b[k].number(i)))) << k << " " << i;
      }
    }
  }
}

}  // namespace transpose_test
}  // namespace platform::ml::program

namespace platform::ml::program {
namespace relative_shift_test {

// The relative shift of attention scores written as pad -> reshape -> slice
// -> reshape -> slice becomes one step; its results are those of the five
// steps (kept apart by exposing every intermediate value).
TEST(FusionTest, ARelativeShiftWrittenAsPadReshapeAndSlicesBecomesOneStepWithTheSameResults) {
  auto compile = [](bool exposeIntermediates) {
    std::string text = R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [2, 3, 5]> x, tensor<fp16, [1, 4, 3]> z) {
    tensor<fp32, [2, 3, 6]> p = pad(x = x, pad = tensor<int32, [2]>([1, 0]), mode = string("constant"), constant_val = fp32(0));
    tensor<fp32, [2, 6, 3]> t = reshape(x = p, shape = tensor<int32, [3]>([2, 6, 3]));
    tensor<fp32, [2, 5, 3]> d = slice_by_index(x = t, begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([2, 6, 3]));
    tensor<fp32, [2, 3, 5]> w = reshape(x = d, shape = tensor<int32, [3]>([2, 3, 5]));
    tensor<fp32, [2, 3, 3]> s = slice_by_index(x = w, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([2, 3, 3]));
    tensor<fp16, [1, 4, 4]> zp = pad(x = z, pad = tensor<int32, [4]>([0, 0, 1, 0]), mode = string("constant"), constant_val = fp16(0));
    tensor<fp16, [1, 4, 4]> zt = reshape(x = zp, shape = tensor<int32, [3]>([1, 4, 4]));
    tensor<fp16, [1, 3, 4]> zd = slice_by_index(x = zt, begin = tensor<int32, [3]>([0, -3, 0]), end = tensor<int32, [3]>([0, 0, 0]), end_mask = tensor<bool, [3]>([true, true, true]));
    tensor<fp16, [1, 4, 3]> zw = reshape(x = zd, shape = tensor<int32, [3]>([1, 4, 3]));
    tensor<fp16, [1, 4, 2]> zs = slice_by_index(x = zw, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 4, 2]));
    tensor<fp32, [2, 3, 6]> o = pad(x = x, pad = tensor<int32, [2]>([1, 0]), mode = string("constant"), constant_val = fp32(1));
    tensor<fp32, [2, 6, 3]> ot = reshape(x = o, shape = tensor<int32, [3]>([2, 6, 3]));
    tensor<fp32, [2, 5, 3]> od = slice_by_index(x = ot, begin = tensor<int32, [3]>([0, 1, 0]), end = tensor<int32, [3]>([2, 6, 3]));
    tensor<fp32, [2, 3, 5]> ow = reshape(x = od, shape = tensor<int32, [3]>([2, 3, 5]));
    tensor<fp32, [2, 3, 3]> os = slice_by_index(x = ow, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([2, 3, 3]));
  } -> (s, zs, os%s);
}
)";
    text.replace(text.find("%s"), 2, exposeIntermediates ? ", p, t, d, w, zp, zt, zd, zw" : "");
    return ExecutableFunction::compile(std::make_shared<const Program>(parseProgram(text, {})), "main");
  };
  const auto fused = compile(false);
  const auto written = compile(true);
  // Two chains of five become one step each; the one padding with ones stays.
  EXPECT_EQ(written->stepCount() - fused->stepCount(), 8u);
  TensorValue x = TensorValue::allocate(ElementType::fp32, Dims(std::vector<std::int64_t>{2, 3, 5}));
  for (int i = 0; i < 30; ++i) x.mutableAs<float>()[i] = static_cast<float>(i + 1);
  TensorValue z = TensorValue::allocate(ElementType::fp16, Dims(std::vector<std::int64_t>{1, 4, 3}));
  for (int i = 0; i < 12; ++i) z.mutableAs<platform::dsp::HalfBits>()[i] = platform::dsp::floatToHalf(static_cast<float>(i + 1));
  // Twice: the second run lays its values out in the planned arena.
  for (int run = 0; run < 2; ++run) {
    const auto a = fused->run({x, z});
    const auto b = written->run({x, z});
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(std::ranges::equal(a[k].shape.span(), b[k].shape.span())) << k;
      for (std::int64_t i = 0; i < a[k].count; ++i) EXPECT_EQ(a[k].number(i), b[k].number(i)) << k << " " << i;
    }
    // The attention form, C = 2R - 1: s[b, i, j] = x[b, i, j - i + R - 1].
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(a[0].number((m * 3 + i) * 3 + j), (m * 3 + i) * 5 + (j - i + 2) + 1);
    // Narrower than 2R - 1, the padding zeros show through.
    const std::vector<double> zs = {0, 4, 6, 0, 8, 9, 10, 11};
    for (std::size_t i = 0; i < zs.size(); ++i) EXPECT_EQ(a[1].number(static_cast<std::int64_t>(i)), zs[i]) << i;
  }
}

}  // namespace relative_shift_test
}  // namespace platform::ml::program
