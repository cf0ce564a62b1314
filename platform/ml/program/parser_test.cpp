#include "platform/ml/program/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/dsp/half.h"
#include "platform/ml/program/program_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace {

std::string wrap(const std::string& body, const std::string& inputs = "tensor<fp32, [4]> x", const std::string& out = "x") {
  return "program(1.3)\n{\n  func main<ios17>(" + inputs + ") {\n" + body + "\n  } -> (" + out + ");\n}\n";
}

// The value of the single const operation's "val" attribute.
Constant constValue(const std::string& literal, const std::string& type) {
  const Program p = parseProgram(wrap("    " + type + " c = const()[val = " + literal + "];", "", "c"));
  return *p.functions.at(0).body.operations.at(0).attribute("val");
}

TEST(ParserTest, LiteralsDecodeToTypedValues) {
  struct Case {
    const char* literal;
    const char* type;
    ElementType element;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"fp32(0x1p-1)", "fp32", ElementType::fp32, {}, {0.5}},
      {"tensor<fp32, []>(-0x1.8p+1)", "fp32", ElementType::fp32, {}, {-3}},  // older dialect
      {"fp16(0x1p-24)", "fp16", ElementType::fp16, {}, {0x1p-24}},             // smallest fp16 subnormal
      {"tensor<fp16, [5]>([0x1p-24, 0x1.5p-17, 0x1.ff8p-15, 0x1p-14, -0x1.5p-17])", "tensor<fp16, [5]>",
       ElementType::fp16, {5}, {0x1p-24, 0x1.5p-17, 0x1.ff8p-15, 0x1p-14, -0x1.5p-17}},
      {"fp32(1.5e-40)", "fp32", ElementType::fp32, {}, {1.5e-40f}},  // decimal fp32 subnormal
      {"fp32(0x1p-149)", "fp32", ElementType::fp32, {}, {0x1p-149}},
      {"fp64(4.9406564584124654e-324)", "fp64", ElementType::fp64, {}, {4.9406564584124654e-324}},
      {"fp32(-inf)", "fp32", ElementType::fp32, {}, {-INFINITY}},
      {"int8(-128)", "int8", ElementType::int8, {}, {-128}},
      {"tensor<int8, []>(-1)", "int8", ElementType::int8, {}, {-1}},
      {"uint64(64)", "uint64", ElementType::uint64, {}, {64}},
      {"int32(0x10)", "int32", ElementType::int32, {}, {16}},
      {"bool(true)", "bool", ElementType::boolean, {}, {1}},
      {"tensor<bool, [2]>([false, true])", "tensor<bool, [2]>", ElementType::boolean, {2}, {0, 1}},
      {"tensor<int32, [2, 3]>([[1, 2, 3], [4, 5, 6]])", "tensor<int32, [2, 3]>", ElementType::int32, {2, 3},
       {1, 2, 3, 4, 5, 6}},
      {"tensor<int32, [?, 2]>([[1, 2], [3, 4], [5, 6]])", "tensor<int32, [?, 2]>", ElementType::int32, {3, 2},
       {1, 2, 3, 4, 5, 6}},
      {"tensor<fp32, [0]>([])", "tensor<fp32, [0]>", ElementType::fp32, {0}, {}},
      {"tensor<uint4, [3]>([15, 0, 7])", "tensor<uint4, [3]>", ElementType::uint4, {3}, {15, 0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const Constant v = constValue(c.literal, c.type);
    ASSERT_EQ(v.kind, Constant::Kind::tensor);
    EXPECT_EQ(v.tensor.elementType(), c.element);
    EXPECT_EQ(v.tensor.shape(), c.shape);
    ASSERT_EQ(v.tensor.count(), static_cast<std::int64_t>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(v.tensor.valueAsDouble(static_cast<std::int64_t>(i)), c.values[i]) << i;
    }
  }
  // fp16 keeps the exact subnormal bit pattern.
  EXPECT_EQ(constValue("fp16(0x1p-24)", "fp16").tensor.data<dsp::HalfBits>()[0], 0x0001);
  EXPECT_TRUE(std::isnan(constValue("fp32(nan)", "fp32").tensor.valueAsDouble(0)));
}

TEST(ParserTest, StringsAndEscapesInBothDialects) {
  for (const std::string literal : {"string(\"a\\\"b\\\\c\\n\\t\\u00e9\\x41\")",
                                    "tensor<string, []>(\"a\\\"b\\\\c\\n\\t\\u00e9\\x41\")"}) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(constValue(literal, "string").tensor.scalarString(), std::optional<std::string>("a\"b\\c\n\t\xC3\xA9" "A"));
  }
}

TEST(ParserTest, ProgramStructure) {
  const std::string text = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3600.25.1"}, {"k", "v"}})]
{
    func main<ios18>(tensor<fp32, [1, ?]> x, state<tensor<fp16, [1, 4]>> cache, tensor<int32, [is0]> n) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 8]}}), ("RangeDims", {{"x", [[1, 1], [1, -1]]}})))] {
            int32 axis = const()[name = string("axis"), val = int32(1)];
            tensor<fp32, [1, ?]> y = concat(axis = axis, interleave = bool(false), values = (x, x, tensor<fp32, [1, 1]>([[0x0p+0]])))[name = string("cat")];
            tensor<fp32, [1, ?]> a, tensor<fp32, [1, ?]> b = split(x = y, num_splits = int32(2));
            tensor<fp16, [1, 4]> s = read_state(input = cache);
            tensor<fp32, [1, ?]> r = cond(pred = bool(true)) {
                block0() {
                    tensor<fp32, [1, ?]> t = relu(x = a);
                } -> (t);
                block1() {
                } -> (b);
            };
            tensor<fp32, [1, ?]> z = frobnicate(x = r);
        } -> (z, s);
    func second<ios18>() {
            fp32 c = const()[val = fp32(1.0)];
        } -> (c);
}
)";
  const Program p = parseProgram(text);
  EXPECT_EQ(p.version, "1.3");
  ASSERT_NE(p.attribute("buildInfo"), nullptr);
  EXPECT_EQ(p.attribute("buildInfo")->find("k")->tensor.scalarString(), "v");
  ASSERT_EQ(p.functions.size(), 2u);
  const Function& f = p.functions[0];
  EXPECT_EQ(f.name, "main");
  EXPECT_EQ(f.opset, "ios18");
  ASSERT_EQ(f.body.inputs.size(), 3u);
  EXPECT_EQ(toString(f.value(f.body.inputs[0]).type), "tensor<fp32, [1, ?]>");
  EXPECT_EQ(f.value(f.body.inputs[1]).type.kind, Type::Kind::state);
  EXPECT_EQ(f.value(f.body.inputs[2]).type.shape[0].symbol, "is0");
  EXPECT_NE(f.attribute("FlexibleShapeInformation"), nullptr);

  const auto& ops = f.body.operations;
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].name, "axis");
  EXPECT_TRUE(ops[0].attributes.size() == 1 && ops[0].attributes[0].name == "val");
  // Arguments resolve to values or constants; a variadic argument keeps its order.
  const Argument* values = ops[1].argument("values");
  ASSERT_NE(values, nullptr);
  EXPECT_TRUE(values->isList);
  ASSERT_EQ(values->operands.size(), 3u);
  EXPECT_EQ(values->operands[0].value, f.body.inputs[0]);
  EXPECT_EQ(values->operands[1].value, f.body.inputs[0]);
  ASSERT_NE(values->operands[2].constant, nullptr);
  EXPECT_EQ(values->operands[2].constant->tensor.shape(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(ops[1].argument("axis")->operands[0].value, ops[0].outputs[0]);
  EXPECT_EQ(ops[1].argument("interleave")->operands[0].constant->tensor.scalarNumber(), 0.0);
  EXPECT_EQ(ops[1].location.line, 6);
  // Several outputs.
  ASSERT_EQ(ops[2].outputs.size(), 2u);
  EXPECT_EQ(f.value(ops[2].outputs[1]).name, "b");
  // Nested blocks see the enclosing values; an empty block passes one through.
  ASSERT_EQ(ops[4].blocks.size(), 2u);
  EXPECT_EQ(ops[4].blocks[0].operations[0].argument("x")->operands[0].value, ops[2].outputs[0]);
  EXPECT_EQ(ops[4].blocks[1].outputs[0], ops[2].outputs[1]);
  // An operation no interpreter knows still parses.
  EXPECT_EQ(ops[5].type, "frobnicate");
  ASSERT_EQ(f.body.outputs.size(), 2u);
  EXPECT_EQ(f.value(f.body.outputs[1]).name, "s");
  int visited = 0;
  forEachOperation(f.body, [&](const Operation&) { ++visited; });
  EXPECT_EQ(visited, 7);
  EXPECT_EQ(p.function("second")->body.outputs.size(), 1u);
}

TEST(ParserTest, WhileLoopBlockInputsAreScoped) {
  const Program p = parseProgram(wrap(R"(
    int32 i0 = const()[val = int32(0)];
    int32 n = while_loop(loop_vars = (i0)) {
        block0(int32 i) {
            bool c = less(x = i, y = int32(3));
        } -> (c);
        block1(int32 i) {
            int32 j = add(x = i, y = int32(1));
        } -> (j);
    };)", "", "n"));
  const Operation& loop = p.functions[0].body.operations[1];
  ASSERT_EQ(loop.blocks.size(), 2u);
  EXPECT_EQ(loop.blocks[0].inputs.size(), 1u);
  EXPECT_EQ(loop.blocks[1].operations[0].argument("x")->operands[0].value, loop.blocks[1].inputs[0]);
}

struct ErrorCase {
  const char* name;
  std::string text;
  ProgramError::Kind kind;
  int line;
  int column;
  const char* message;
};

TEST(ParserTest, FaultsAreClassifiedWithTheirPosition) {
  using K = ProgramError::Kind;
  std::string deep = "    fp32 c = const()[val = ";
  for (int i = 0; i < 200; ++i) deep += "tuple<";
  const std::vector<ErrorCase> cases = {
      {"garbage", "\x7f\x45LF\x02\x01", K::corrupt, 1, 1, "not program text"},
      {"empty", "", K::corrupt, 1, 1, "ends early"},
      {"truncated", wrap("    fp32 c = const()[val = fp32(1.0)];").substr(0, 60), K::corrupt, 4, 0, "ends early"},
      {"unknown character", wrap("    %x = relu(x = x);"), K::unsupported, 4, 5, "unknown character"},
      {"unknown element type", wrap("    tensor<fp7, [4]> y = relu(x = x);"), K::unsupported, 4, 12,
       "unknown element type 'fp7'"},
      {"unknown keyword", "module(1.0) {}", K::unsupported, 1, 1, "expected 'program'"},
      {"unknown value", wrap("    tensor<fp32, [4]> y = relu(x = q);"), K::corrupt, 4, 36, "unknown value 'q'"},
      {"defined twice", wrap("    tensor<fp32, [4]> x = relu(x = x);"), K::corrupt, 4, 23, "defined twice"},
      {"value out of range", wrap("    int8 c = const()[val = int8(128)];"), K::corrupt, 4, 33, "does not fit in int8"},
      {"not an integer", wrap("    int32 c = const()[val = int32(1.5)];"), K::corrupt, 4, 35, "not an integer"},
      {"shape mismatch", wrap("    tensor<int32, [3]> c = const()[val = tensor<int32, [3]>([1, 2])];"), K::corrupt, 4,
       61, "does not match its declared type"},
      {"ragged rows", wrap("    tensor<int32, [2, ?]> c = const()[val = tensor<int32, [2, ?]>([[1, 2], [3]])];"),
       K::corrupt, 4, 76, "rows differ"},
      {"unterminated string", wrap("    string c = const()[val = string(\"abc)];"), K::corrupt, 4, 37,
       "unterminated string"},
      {"unknown escape", wrap("    string c = const()[val = string(\"a\\qb\")];"), K::unsupported, 4, 39,
       "unknown escape"},
      {"deep nesting", wrap(deep), K::unsupported, 4, 0, "nesting deeper"},
      {"blob outside a bundle",
       wrap("    tensor<fp32, [4]> c = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/w.bin\"), "
            "offset = uint64(64)))];"),
       K::unsupported, 4, 59, "BLOBFILE outside a bundle"},
      {"no function", "program(1.0) {}", K::corrupt, 1, 9, "no function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseProgram(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (c.line > 0) {
        EXPECT_EQ(e.location().line, c.line) << e.what();
      }
      if (c.column > 0) {
        EXPECT_EQ(e.location().column, c.column) << e.what();
      }
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ParserTest, BlobFilesResolveInsideTheBundleOnly) {
  test_support::TemporaryDirectory tmp;
  const auto bundle = tmp.path() / "B.mlmodelc";
  std::filesystem::create_directories(bundle / "weights");
  test_support::ml::WeightFileWriter weights;
  const auto offset = weights.add(ElementType::fp32, {1, 2, 3, 4});
  const auto bytes = weights.bytes();
  for (const auto& path : {bundle / "weights" / "w.bin", tmp.path() / "outside.bin"}) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto program = [&](const std::string& path) {
    return wrap("    tensor<fp32, [4]> c = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"" + path +
                    "\"), offset = uint64(" + std::to_string(offset) + ")))];\n"
                    "    tensor<fp32, [4]> d = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"" + path +
                    "\"), offset = uint64(" + std::to_string(offset) + ")))];",
                "", "c");
  };
  ParseOptions options;
  options.bundleFolder = bundle;
  const Program p = parseProgram(program("@model_path/weights/../weights/w.bin"), options);
  const auto& c = p.functions[0].body.operations[0].attribute("val")->tensor;
  const auto& d = p.functions[0].body.operations[1].attribute("val")->tensor;
  EXPECT_EQ(c.toFloats(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(c.bytes().data(), d.bytes().data()) << "one mapping shared by both constants";

  std::filesystem::create_symlink(tmp.path() / "outside.bin", bundle / "weights" / "link.bin");
  for (const std::string path : {"@model_path/../outside.bin", "@model_path/weights/../../outside.bin",
                                 "/etc/passwd", "@model_path//etc/passwd", "@model_path/weights/link.bin"}) {
    SCOPED_TRACE(path);
    try {
      parseProgram(program(path), options);
      ADD_FAILURE() << "parsed";
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.kind(), ProgramError::Kind::corrupt);
      EXPECT_EQ(e.location().line, 4);
    }
  }
}

TEST(ParserTest, WriterOutputParsesInBothDialects) {
  for (const auto dialect : {test_support::ml::Dialect::older, test_support::ml::Dialect::newer}) {
    test_support::ml::BundleWriter writer(dialect);
    auto& f = writer.function("main");
    f.input("x", {ElementType::fp16, {2}})
        .constant("k", {ElementType::fp16, {2}}, {0x1p-24, -1.5})
        .operation("mul", {{"x", test_support::ml::Arg::value("x")}, {"y", test_support::ml::Arg::value("k")}},
                   {{"y", {ElementType::fp16, {2}}}}, {{"note", test_support::ml::Arg::string("a \"quoted\" word")}})
        .output("y");
    const Program p = parseProgram(writer.programText());
    const auto& ops = p.functions[0].body.operations;
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].attribute("val")->tensor.toFloats(), (std::vector<float>{0x1p-24f, -1.5f}));
    EXPECT_EQ(ops[1].attribute("note")->tensor.scalarString(), "a \"quoted\" word");
    EXPECT_EQ(ops[1].name, "mul_1");
  }
}

}  // namespace
}  // namespace platform::ml::program
