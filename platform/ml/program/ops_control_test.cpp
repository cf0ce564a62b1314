#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/parser.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace control_test {

using test_support::TemporaryDirectory;
using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::ml::FunctionWriter;

MultiArray floats(const Shape& shape, const std::vector<float>& values) {
  MultiArray a = MultiArray::make(shape, DataType::float32);
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

MultiArray ints(const Shape& shape, const std::vector<std::int32_t>& values) {
  MultiArray a = MultiArray::make(shape, DataType::int32);
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TensorValue tensorOf(ElementType type, std::vector<std::int64_t> shape, std::vector<float> values) {
  TensorValue v = TensorValue::allocate(type, Dims(shape));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (type == ElementType::fp32) v.mutableAs<float>()[i] = values[i];
    if (type == ElementType::int32) v.mutableAs<std::int32_t>()[i] = static_cast<std::int32_t>(values[i]);
    if (type == ElementType::boolean) v.mutableAs<bool>()[i] = values[i] != 0;
  }
  return v;
}

std::vector<float> floatsOf(const TensorValue& v) {
  std::vector<float> out;
  for (std::int64_t i = 0; i < v.count; ++i) out.push_back(static_cast<float>(v.number(i)));
  return out;
}

// ---- states ----

// acc += x on every prediction; the output is the new sum.
void accumulator(FunctionWriter& f) {
  f.input("x", {ElementType::fp32, {1, 4}})
      .state("acc", {ElementType::fp32, {1, 4}})
      .operation("read_state", {{"input", Arg::value("acc")}}, {{"old", {ElementType::fp32, {1, 4}}}})
      .operation("add", {{"x", Arg::value("old")}, {"y", Arg::value("x")}}, {{"sum", {ElementType::fp32, {1, 4}}}})
      .operation("write_state", {{"input", Arg::value("acc")}, {"data", Arg::value("sum")}}, {})
      .operation("read_state", {{"input", Arg::value("acc")}}, {{"y", {ElementType::fp32, {1, 4}}}})
      .output("y");
}

TEST(ProgramState, AccumulatorGrowsByItsInputAndIsResetByWritingTheState) {
  BundleWriter w;
  accumulator(w.function("main", "ios18"));
  TemporaryDirectory tmp;
  const Model model = Model::load(w.write(tmp.path(), "Accumulator.mlmodelc"));
  ASSERT_EQ(model.description().states.size(), 1u);
  State state = model.makeState();
  State other = model.makeState();
  const DictionaryFeatureProvider in{{"x", floats({1, 4}, {1, 2, 3, -0.5f})}};
  EXPECT_EQ(model.prediction(in, state).multiArray("y").toFloatVector(), (std::vector<float>{1, 2, 3, -0.5f}));
  EXPECT_EQ(model.prediction(in, state).multiArray("y").toFloatVector(), (std::vector<float>{2, 4, 6, -1}));
  EXPECT_EQ(state.tensor("acc").toFloatVector(), (std::vector<float>{2, 4, 6, -1}));
  // Another state is untouched; writing the state by name resets it.
  EXPECT_EQ(model.prediction(in, other).multiArray("y").toFloatVector(), (std::vector<float>{1, 2, 3, -0.5f}));
  state.withMultiArray("acc", [](MultiArray t) {
    for (std::int64_t i = 0; i < t.count(); ++i) t.setValue(i, 10.0);
  });
  EXPECT_EQ(model.prediction(in, state).multiArray("y").toFloatVector(), (std::vector<float>{11, 12, 13, 9.5f}));
  // Without a state the prediction is refused.
  EXPECT_THROW(model.prediction(in), MLError);
}

TEST(ProgramState, TwoFunctionsOfOneBundleShareOneState) {
  BundleWriter w;
  // prefill stores the prompt in the cache; decode adds a step to it.
  w.function("prefill", "ios18")
      .input("prompt", {ElementType::fp32, {1, 4}})
      .state("cache", {ElementType::fp32, {1, 4}})
      .operation("coreml_update_state", {{"state", Arg::value("cache")}, {"value", Arg::value("prompt")}},
                 {{"stored", {ElementType::fp32, {1, 4}}}})
      .output("stored");
  w.function("decode", "ios18")
      .input("token", {ElementType::fp32, {1, 4}})
      .state("cache", {ElementType::fp32, {1, 4}})
      .operation("read_state", {{"input", Arg::value("cache")}}, {{"past", {ElementType::fp32, {1, 4}}}})
      .operation("add", {{"x", Arg::value("past")}, {"y", Arg::value("token")}},
                 {{"next", {ElementType::fp32, {1, 4}}}})
      .operation("coreml_update_state", {{"state", Arg::value("cache")}, {"value", Arg::value("next")}},
                 {{"logits", {ElementType::fp32, {1, 4}}}})
      .output("logits");
  w.setDefaultFunction("decode");
  TemporaryDirectory tmp;
  const auto path = w.write(tmp.path(), "TwoFunctions.mlmodelc");
  ModelConfiguration prefillConfig, decodeConfig;
  prefillConfig.functionName = "prefill";
  decodeConfig.functionName = "decode";
  const Model prefill = Model::load(path, prefillConfig);
  const Model decode = Model::load(path, decodeConfig);
  const Model byDefault = Model::load(path);
  EXPECT_EQ(prefill.description().inputs.front().name, "prompt");
  EXPECT_EQ(decode.description().inputs.front().name, "token");
  EXPECT_EQ(byDefault.description().inputs.front().name, "token");

  State state = prefill.makeState();
  prefill.prediction(DictionaryFeatureProvider{{"prompt", floats({1, 4}, {1, 2, 3, 4})}}, state);
  const DictionaryFeatureProvider step{{"token", floats({1, 4}, {0.5f, 0.5f, 0.5f, 0.5f})}};
  EXPECT_EQ(decode.prediction(step, state).multiArray("logits").toFloatVector(),
            (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
  EXPECT_EQ(byDefault.prediction(step, state).multiArray("logits").toFloatVector(),
            (std::vector<float>{2, 3, 4, 5}));

  ModelConfiguration missing;
  missing.functionName = "encode";
  EXPECT_THROW(Model::load(path, missing), MLError);
}

// ---- control flow ----

// (i, acc) = (0, 0); while i < n: (i, acc) = (i + 1, acc + x); and on the way
// out acc is doubled when `twice` holds (cond).
BundleWriter countingLoop() {
  BundleWriter w;
  auto& f = w.function("main");
  f.input("x", {ElementType::fp32, {2}})
      .input("n", {ElementType::int32, {1}})
      .input("twice", {ElementType::int32, {1}})
      .constant("i0", {ElementType::int32, {1}}, {0})
      .constant("acc0", {ElementType::fp32, {2}}, {0, 0});
  auto condition = f.block({{"i", {ElementType::int32, {1}}}, {"acc", {ElementType::fp32, {2}}}});
  condition.operations->operation("less", {{"x", Arg::value("i")}, {"y", Arg::value("n")}},
                                  {{"going", {ElementType::boolean, {1}}}});
  condition.outputs = {"going"};
  auto body = f.block({{"i", {ElementType::int32, {1}}}, {"acc", {ElementType::fp32, {2}}}});
  body.operations->operation("add", {{"x", Arg::value("i")}, {"y", Arg::tensor({ElementType::int32, {1}}, {1})}},
                             {{"i1", {ElementType::int32, {1}}}});
  body.operations->operation("add", {{"x", Arg::value("acc")}, {"y", Arg::value("x")}},
                             {{"acc1", {ElementType::fp32, {2}}}});
  body.outputs = {"i1", "acc1"};
  f.operation("while_loop", {{"loop_vars", Arg::list({Arg::value("i0"), Arg::value("acc0")})}},
              {{"count", {ElementType::int32, {1}}}, {"sum", {ElementType::fp32, {2}}}}, {}, {condition, body});
  auto yes = f.block();
  yes.operations->operation("mul", {{"x", Arg::value("sum")}, {"y", Arg::fp32(2)}},
                            {{"doubled", {ElementType::fp32, {2}}}});
  yes.outputs = {"doubled"};
  auto no = f.block();
  no.outputs = {"sum"};
  f.operation("cond", {{"pred", Arg::value("twice")}}, {{"total", {ElementType::fp32, {2}}}}, {}, {yes, no});
  f.output("count").output("total");
  return w;
}

TEST(ProgramControlFlow, WhileLoopCountsToNAndCondPicksItsBranch) {
  TemporaryDirectory tmp;
  const Model model = Model::load(countingLoop().write(tmp.path(), "Loop.mlmodelc"));
  struct Case {
    std::int32_t n;
    bool twice;
    std::vector<float> total;
  };
  for (const Case& c : {Case{5, false, {5, -2.5f}}, Case{0, false, {0, 0}}, Case{3, true, {6, -3}}}) {
    SCOPED_TRACE(c.n);
    const auto out = model.prediction(DictionaryFeatureProvider{
        {"x", floats({2}, {1, -0.5f})}, {"n", ints({1}, {c.n})}, {"twice", ints({1}, {c.twice ? 1 : 0})}});
    EXPECT_EQ(out.multiArray("count").toFloatVector(), (std::vector<float>{static_cast<float>(c.n)}));
    EXPECT_EQ(out.multiArray("total").toFloatVector(), c.total);
  }
}

TEST(ProgramControlFlow, ALoopThatNeverEndsFailsAtItsGuard) {
  BundleWriter w = countingLoop();
  auto program = std::make_shared<const Program>(parseProgram(w.programText(), {}));
  ExecutionLimits limits;
  limits.maxLoopIterations = 1000;
  const auto function = ExecutableFunction::compile(program, "main", {}, limits);
  // 1000 iterations are allowed; the 1001st is not.
  const auto done = function->run({tensorOf(ElementType::fp32, {2}, {1, 1}), tensorOf(ElementType::int32, {1}, {1000}),
                                   tensorOf(ElementType::int32, {1}, {0})});
  EXPECT_EQ(done[0].integer(0), 1000);
  const std::string message = messageOf([&] {
    function->run({tensorOf(ElementType::fp32, {2}, {1, 1}), tensorOf(ElementType::int32, {1}, {1001}),
                   tensorOf(ElementType::int32, {1}, {0})});
  });
  EXPECT_NE(message.find("operation 'while_loop'"), std::string::npos) << message;
  EXPECT_NE(message.find("did not end within 1000 iterations"), std::string::npos) << message;
}

// ---- lists ----

// The bundle writer has no list types, so this program is written out.
constexpr const char* kListProgram = R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [2]> x, tensor<int32, [1]> n) {
    list<tensor<fp32, [2]>, ?> empty = make_list(init_length = int32(0), dynamic_length = bool(true), elem_shape = (int32(2)), dtype = string("fp32"));
    tensor<int32, [1]> i0 = const()[val = tensor<int32, [1]>([0])];
    tensor<int32, [1]> count, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (i0, empty)) {
      block0(tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> ls) {
        tensor<bool, [1]> going = less(x = i, y = n);
      } -> (going);
      block1(tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> ls) {
        tensor<fp32, [1]> fi = cast(x = i, dtype = string("fp32"));
        tensor<fp32, [2]> item = mul(x = x, y = fi);
        list<tensor<fp32, [2]>, ?> grown = list_write(ls = ls, index = i, value = item);
        tensor<int32, [1]> i1 = add(x = i, y = tensor<int32, [1]>([1]));
      } -> (i1, grown);
    };
    int32 length = list_length(ls = filled);
    tensor<fp32, [2]> second = list_read(ls = filled, index = int32(1));
    tensor<fp32, [?, 2]> picked = list_gather(ls = filled, indices = tensor<int32, [2]>([2, 0]));
    list<tensor<fp32, [2]>, ?> swapped = list_scatter(ls = filled, indices = tensor<int32, [1]>([0]), value = tensor<fp32, [1, 2]>([[7, 8]]));
    tensor<fp32, [2]> first = list_read(ls = swapped, index = int32(0));
    tensor<fp32, [2]> unchanged = list_read(ls = filled, index = int32(0));
    list<tensor<fp32, [2]>, 2> fixed = make_list(init_length = int32(2), dynamic_length = bool(false), elem_shape = (int32(2)), dtype = string("fp32"));
    tensor<fp32, [2]> unwritten = list_read(ls = fixed, index = int32(1));
  } -> (length, second, picked, first, unchanged, unwritten);
}
)";

TEST(ProgramLists, ALoopFillsAListThatIsReadGatheredAndScattered) {
  auto program = std::make_shared<const Program>(parseProgram(kListProgram, {}));
  const auto function = ExecutableFunction::compile(program, "main");
  const auto out = function->run({tensorOf(ElementType::fp32, {2}, {1, -2}), tensorOf(ElementType::int32, {1}, {3})});
  EXPECT_EQ(out[0].integer(0), 3);
  EXPECT_EQ(floatsOf(out[1]), (std::vector<float>{1, -2}));
  EXPECT_EQ(out[2].shape[0], 2);
  EXPECT_EQ(floatsOf(out[2]), (std::vector<float>{2, -4, 0, 0}));
  EXPECT_EQ(floatsOf(out[3]), (std::vector<float>{7, 8}));
  // Writing made a new list: the one written to keeps its element.
  EXPECT_EQ(floatsOf(out[4]), (std::vector<float>{0, 0}));
  // An element never written reads as zeros of the element shape.
  EXPECT_EQ(floatsOf(out[5]), (std::vector<float>{0, 0}));

  // Reading past the end fails the prediction, naming the operation.
  const std::string message = messageOf(
      [&] { function->run({tensorOf(ElementType::fp32, {2}, {1, -2}), tensorOf(ElementType::int32, {1}, {1})}); });
  EXPECT_NE(message.find("operation 'list_read'"), std::string::npos) << message;
  EXPECT_NE(message.find("index 1 is outside a list of length 1"), std::string::npos) << message;
}

TEST(ProgramLists, AFixedLengthListRefusesAWritePastItsEnd) {
  const auto program = std::make_shared<const Program>(parseProgram(R"(program(1.3)
{
  func main<ios17>(tensor<fp32, [2]> x, int32 at) {
    list<tensor<fp32, [2]>, 2> fixed = make_list(init_length = int32(2), dynamic_length = bool(false), elem_shape = (int32(2)), dtype = string("fp32"));
    list<tensor<fp32, [2]>, 2> written = list_write(ls = fixed, index = at, value = x);
    tensor<fp32, [2]> back = list_read(ls = written, index = at);
  } -> (back);
}
)",
                                                                                {}));
  const auto function = ExecutableFunction::compile(program, "main");
  EXPECT_EQ(floatsOf(function->run({tensorOf(ElementType::fp32, {2}, {3, 4}), tensorOf(ElementType::int32, {}, {1})})[0]),
            (std::vector<float>{3, 4}));
  for (const float at : {2.0f, -1.0f}) {
    const std::string message = messageOf(
        [&] { function->run({tensorOf(ElementType::fp32, {2}, {3, 4}), tensorOf(ElementType::int32, {}, {at})}); });
    EXPECT_NE(message.find("is outside a list of length 2"), std::string::npos) << message;
  }
}

}  // namespace control_test
}  // namespace platform::ml::program
