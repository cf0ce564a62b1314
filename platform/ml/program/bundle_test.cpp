#include "platform/ml/program/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/ml/backend_registry.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "platform/ml/program/parser.h"
#include "platform/ml/program/program_backend.h"
#include "platform/ml/program/program_error.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/ml/bundle_writer.h"
#include "test_support/ml/programmatic_model.h"

namespace platform::ml {

// Readable failure messages.
void PrintTo(const FeatureDescription& f, std::ostream* os) {
  *os << f.name << (f.isOptional ? "?" : "") << ":" << static_cast<int>(f.type);
  if (const auto& c = f.multiArrayConstraint) {
    *os << " " << toString(c->dataType) << " " << formatShape(c->shape) << " flex" << static_cast<int>(c->shapeConstraint.type);
    for (const auto& r : c->shapeConstraint.sizeRangeForDimension) *os << " " << r.lower << ".." << r.upper;
    for (const auto& e : c->shapeConstraint.enumeratedShapes) *os << " " << formatShape(e);
  }
}

void PrintTo(const ModelDescription& d, std::ostream* os) {
  for (const auto* list : {&d.inputs, &d.outputs, &d.states}) {
    *os << "{";
    for (const auto& f : *list) {
      PrintTo(f, os);
      *os << "; ";
    }
    *os << "} ";
  }
  for (const auto& [k, v] : d.creatorDefinedMetadata) *os << k << "=" << v << " ";
  for (const auto& [k, v] : d.metadata) *os << k << "=" << v << " ";
}

namespace program {
void PrintTo(const FunctionDescription& f, std::ostream* os) {
  *os << f.name << ": ";
  ml::PrintTo(f.description, os);
}
}  // namespace program

}  // namespace platform::ml

namespace platform::ml::program {
namespace {

namespace fs = std::filesystem;
using test_support::ml::Arg;
using test_support::ml::BundleWriter;
using test_support::ml::FlexibleShape;
using test_support::ml::kFlexible;
using test_support::TemporaryDirectory;

const fs::path& fixtures() {
  static const fs::path root = KV_ML_PROGRAM_FIXTURES;
  return root;
}

// Only what a program's signature can state about an output: name and type.
void expectSameOutputs(const std::vector<FeatureDescription>& fromProgram,
                       const std::vector<FeatureDescription>& stated) {
  ASSERT_EQ(fromProgram.size(), stated.size());
  for (std::size_t i = 0; i < stated.size(); ++i) {
    EXPECT_EQ(fromProgram[i].name, stated[i].name);
    EXPECT_EQ(fromProgram[i].multiArrayConstraint->dataType, stated[i].multiArrayConstraint->dataType);
  }
}

TEST(BundleFixtureTest, EveryFixtureParsesAndMatchesItsMetadata) {
  ASSERT_FALSE(fixtures().empty()) << "shared ML-program fixtures not found at configure time";
  // Pipeline stages of the "weighted" fixture name a weight file that could
  // not be brought here; stand one in with the stated values.
  TemporaryDirectory tmp;
  test_support::ml::WeightFileWriter standIn;
  standIn.add(ElementType::fp32, {0.25, -0.25, 0.5, -0.5});
  fs::create_directories(tmp.path() / "weights");
  const auto standInBytes = standIn.bytes();
  std::ofstream(tmp.path() / "weights" / "weights.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(standInBytes.data()), static_cast<std::streamsize>(standInBytes.size()));

  int programs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures())) {
    if (entry.path().filename() != "model.mil") continue;
    SCOPED_TRACE(entry.path().string());
    const fs::path bundle = entry.path().parent_path();
    // Rebuilt weights sit beside the bundle folder, where "@model_path" of the
    // source model pointed.
    ParseOptions options;
    options.bundleFolder = fs::exists(bundle.parent_path() / "weights" / "weights.bin") ? bundle.parent_path()
                                                                                         : tmp.path();
    const Program program = parseProgram(platform::sys::readFile(entry.path()), options);
    ++programs;
    const BundleDescription fromProgram = describeProgram(program);
    if (!fs::exists(bundle / "metadata.json")) continue;  // a pipeline stage
    const BundleDescription stated = readMetadataJson(platform::sys::readFile(bundle / "metadata.json"));
    const ModelDescription* chosen = fromProgram.forFunction(stated.defaultFunctionName.empty()
                                                                 ? std::nullopt
                                                                 : std::optional(stated.defaultFunctionName));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->inputs, stated.model.inputs);
    expectSameOutputs(chosen->outputs, stated.model.outputs);
    EXPECT_EQ(chosen->states, stated.model.states);
    ASSERT_EQ(fromProgram.functions.size(), std::max<std::size_t>(stated.functions.size(), 1) == 1
                                                 ? 0
                                                 : stated.functions.size());
    for (std::size_t i = 0; i < fromProgram.functions.size(); ++i) {
      EXPECT_EQ(fromProgram.functions[i].name, stated.functions[i].name);
      EXPECT_EQ(fromProgram.functions[i].description.inputs, stated.functions[i].description.inputs);
      expectSameOutputs(fromProgram.functions[i].description.outputs, stated.functions[i].description.outputs);
    }
  }
  EXPECT_EQ(programs, 24);

  // Pipelines: the first stage takes the pipeline's inputs, and every stated
  // output is some stage's output of the stated type.
  for (const char* name : {"cast", "dynamic", "dynamic-boundary", "indexed", "masked", "masked-int32", "scalar"}) {
    SCOPED_TRACE(name);
    const Bundle bundle = readBundle(fixtures() / "mlmodelc-export" / name / "expected.mlmodelc");
    ASSERT_TRUE(bundle.isPipeline());
    ASSERT_FALSE(bundle.stages.empty());
    EXPECT_EQ(bundle.stages.front().description.model.inputs, bundle.description.model.inputs);
    for (const auto& output : bundle.description.model.outputs) {
      bool found = false;
      for (const auto& stage : bundle.stages) {
        const auto* o = stage.description.model.output(output.name);
        found = found || (o != nullptr && o->multiArrayConstraint->dataType == output.multiArrayConstraint->dataType);
      }
      EXPECT_TRUE(found) << output.name;
    }
  }
}

TEST(BundleFixtureTest, QuantizedConstantKeepsItsTypedAttributes) {
  const fs::path folder = fixtures() / "mlmodelc-export" / "quantized-constexpr";
  ParseOptions options;
  options.bundleFolder = folder;
  const Program p = parseProgram(platform::sys::readFile(folder / "expected-macos.mlmodelc" / "model.mil"), options);
  const Operation& op = p.functions.at(0).body.operations.at(0);
  ASSERT_EQ(op.type, "constexpr_affine_dequantize");
  const Tensor& q = op.attribute("quantized_data")->tensor;
  EXPECT_EQ(q.elementType(), ElementType::int8);
  EXPECT_EQ(q.toFloats(), (std::vector<float>{-128, -1, 0, 127}));
  EXPECT_EQ(op.attribute("scale")->tensor.elementType(), ElementType::fp32);
  EXPECT_EQ(op.attribute("scale")->tensor.scalarNumber(), 0.5);
  EXPECT_EQ(op.attribute("zero_point")->tensor.elementType(), ElementType::int8);
  EXPECT_EQ(op.attribute("zero_point")->tensor.scalarNumber(), -1);
  EXPECT_EQ(op.attribute("axis")->tensor.elementType(), ElementType::int32);
}

TEST(BundleFixtureTest, AddModelContainerDecodes) {
  const fs::path bundle = fixtures() / "coremltools" / "add_model.mlmodelc";
  const std::string bytes = platform::sys::readFile(bundle / "coremldata.bin");
  const Container c = readContainer({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
  EXPECT_EQ(c.modelType, kProgramModelType);
  EXPECT_EQ(c.formatVersion, 7);
  ASSERT_TRUE(c.description);
  const ModelDescription& d = c.description->model;
  const auto fp16 = [](const char* name) { return FeatureDescription::array(name, {1, 10}, DataType::float16); };
  EXPECT_EQ(d.inputs, (std::vector<FeatureDescription>{fp16("x"), fp16("y")}));
  EXPECT_EQ(d.outputs, (std::vector<FeatureDescription>{fp16("var_3")}));
  EXPECT_EQ(d.creatorDefinedMetadata.size(), 3u);
  EXPECT_EQ(d.creatorDefinedMetadata.at("com.github.apple.coremltools.source"), "torch==2.5.1");
  // The container agrees with metadata.json.
  const BundleDescription stated = readMetadataJson(platform::sys::readFile(bundle / "metadata.json"));
  EXPECT_EQ(d.inputs, stated.model.inputs);
  EXPECT_EQ(d.outputs, stated.model.outputs);
  EXPECT_EQ(d.creatorDefinedMetadata, stated.model.creatorDefinedMetadata);
}

// The header of the compiler's container: the kind's name after a 64-bit
// length at 0x1C, the format version after the name, the payload's length
// at 0x4B. The reader finds the name where the compiler put it, and the
// test writer's header is the compiler's byte for byte up to the payload's
// length (the payloads themselves differ in field order).
TEST(BundleFixtureTest, ContainerHeaderIsReadAndWrittenInTheCompilersLayout) {
  const fs::path bundle = fixtures() / "coremltools" / "add_model.mlmodelc";
  const std::string real = platform::sys::readFile(bundle / "coremldata.bin");
  const Container read = readContainer({reinterpret_cast<const std::byte*>(real.data()), real.size()});
  EXPECT_EQ(read.kind, "generic");

  BundleDescription stated = readMetadataJson(platform::sys::readFile(bundle / "metadata.json"));
  ASSERT_EQ(stated.formatVersion, 7);
  const std::vector<std::byte> written = test_support::ml::encodeContainer(stated);
  constexpr std::size_t kPayloadLengthAt = 0x4B;
  ASSERT_GT(written.size(), kPayloadLengthAt);
  ASSERT_GT(real.size(), kPayloadLengthAt);
  for (std::size_t i = 0; i < kPayloadLengthAt; ++i) {
    EXPECT_EQ(std::to_integer<int>(written[i]), static_cast<unsigned char>(real[i])) << "at byte " << i;
  }
  const Container reread = readContainer(written);
  EXPECT_EQ(reread.kind, "generic");
  EXPECT_EQ(reread.formatVersion, 7);
  ASSERT_TRUE(reread.description);
  EXPECT_EQ(reread.description->model.inputs, read.description->model.inputs);
}

// A bundle using every feature the writer has.
BundleWriter richWriter() {
  BundleWriter w;
  auto& main = w.function("main", "ios18");
  main.input("x", {ElementType::fp32, {1, kFlexible}}, FlexibleShape{{1, 8}, {{1, 1}, {1, -1}}, {}})
      .input("ids", {ElementType::int32, {kFlexible}}, FlexibleShape{{2}, {}, {{1}, {2}, {4}}})
      .optionalInput("mask", {ElementType::fp16, {1, 4}})
      .state("cache", {ElementType::fp16, {1, 4}})
      .constant("big", {ElementType::fp32, {12}}, std::vector<double>(12, 0.5))
      .constant("half", {ElementType::fp16, {2}}, {0x1p-24, 2}, test_support::ml::Storage::blob)
      .constant("small", {ElementType::fp32, {2}}, std::vector<float>{1, -1})
      .operation("concat", {{"values", Arg::list({Arg::value("x"), Arg::value("x")})}, {"axis", Arg::int32(1)}},
                 {{"y", {ElementType::fp32, {1, kFlexible}}}})
      .operation("split", {{"x", Arg::value("y")}, {"num_splits", Arg::int32(2)}},
                 {{"a", {ElementType::fp32, {1, kFlexible}}}, {"b", {ElementType::fp32, {1, kFlexible}}}});
  auto then = main.block();
  then.operations->operation("relu", {{"x", Arg::value("a")}}, {{"t", {ElementType::fp32, {1, kFlexible}}}});
  then.outputs = {"t"};
  auto otherwise = main.block();
  otherwise.outputs = {"b"};
  main.operation("cond", {{"pred", Arg::boolean(true)}}, {{"r", {ElementType::fp32, {1, kFlexible}}}}, {},
                 {then, otherwise})
      .operation("read_state", {{"input", Arg::value("cache")}}, {{"s", {ElementType::fp16, {1, 4}}}})
      .output("r")
      .output("s");
  w.function("second").input("z", {ElementType::fp32, {3}}).operation("relu", {{"x", Arg::value("z")}},
                                                                        {{"out", {ElementType::fp32, {3}}}})
      .output("out");
  w.setDefaultFunction("second");
  w.setCreatorMetadata("com.example.version", "1.2");
  return w;
}

TEST(BundleWriterTest, EachDescriptionSourceReadsBackTheSame) {
  TemporaryDirectory tmp;
  struct Case {
    const char* name;
    bool container;
    bool json;
  };
  for (const Case c : {Case{"container", true, false}, Case{"metadata.json", false, true}, Case{"both", true, true},
                       Case{"program only", false, false}}) {
    SCOPED_TRACE(c.name);
    BundleWriter w = richWriter();
    w.setWriteContainer(c.container);
    w.setWriteMetadataJson(c.json);
    const fs::path path = w.write(tmp.path(), std::string(c.name) + ".mlmodelc");
    const Bundle bundle = readBundle(path);
    BundleDescription expected = w.description();
    if (!c.container && !c.json) {
      // A program alone states no creator metadata, optionality or output
      // range, and names no default function.
      for (auto* d : {&expected.model, &expected.functions[0].description, &expected.functions[1].description}) {
        d->creatorDefinedMetadata.clear();
        for (auto& in : d->inputs) in.isOptional = false;
      }
      expected.defaultFunctionName = "main";
      expected.model = expected.functions[0].description;
    }
    EXPECT_EQ(bundle.description.model, expected.model);
    EXPECT_EQ(bundle.description.functions, expected.functions);
    EXPECT_EQ(bundle.description.defaultFunctionName, expected.defaultFunctionName);
    const Function* main = bundle.program->function("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->body.operations[0].attribute("val")->tensor.toFloats(), std::vector<float>(12, 0.5f));
    EXPECT_EQ(main->body.operations[1].attribute("val")->tensor.toFloats(), (std::vector<float>{0x1p-24f, 2}));
    EXPECT_EQ(main->body.operations[5].blocks.size(), 2u);
  }
}

TEST(BundleWriterTest, LoadingNamesTheFirstOperationOfTheChosenFunction) {
  TemporaryDirectory tmp;
  BundleWriter w = richWriter();
  w.function("custom").input("v", {ElementType::fp32, {2}}).operation("custom_layer", {{"x", Arg::value("v")}},
                                                                      {{"u", {ElementType::fp32, {2}}}})
      .output("u");
  const fs::path path = w.write(tmp.path(), "Rich.mlmodelc");
  // The default function ("second") and "main" run; "custom" holds an
  // operation the interpreter does not know.
  EXPECT_NO_THROW(Model::load(path));
  ModelConfiguration configuration;
  configuration.functionName = "main";
  EXPECT_NO_THROW(Model::load(path, configuration));
  configuration.functionName = "custom";
  try {
    Model::load(path, configuration);
    ADD_FAILURE() << "loaded";
  } catch (const ModelLoadError& e) {
    EXPECT_EQ(e.kind(), ModelLoadError::Kind::unsupported);
    EXPECT_NE(std::string(e.what()).find("operation 'custom_layer' (model.mil line "), std::string::npos) << e.what();
  }
  ModelConfiguration missing;
  missing.functionName = "third";
  try {
    Model::load(path, missing);
    FAIL() << "loaded";
  } catch (const MLError& e) {
    EXPECT_EQ(e.code(), MLError::Code::invalidArgument);
    EXPECT_NE(std::string(e.what()).find("no function 'third'"), std::string::npos);
  }
}

// Replaces the container's first word, the model kind.
void overwriteKind(const fs::path& bundle, std::uint32_t kind) {
  std::fstream f(bundle / "coremldata.bin", std::ios::binary | std::ios::in | std::ios::out);
  const unsigned char word[4] = {static_cast<unsigned char>(kind), static_cast<unsigned char>(kind >> 8),
                                 static_cast<unsigned char>(kind >> 16), static_cast<unsigned char>(kind >> 24)};
  f.write(reinterpret_cast<const char*>(word), 4);
}

TEST(BundleTest, FaultsAreCorruptOrUnsupported) {
  TemporaryDirectory tmp;
  auto simple = [&](const std::string& name) {
    BundleWriter w;
    w.function("main")
        .input("x", {ElementType::fp32, {12}})
        .constant("w", {ElementType::fp32, {12}}, std::vector<double>(12, 1))
        .operation("add", {{"x", Arg::value("x")}, {"y", Arg::value("w")}}, {{"y", {ElementType::fp32, {12}}}})
        .output("y");
    return w.write(tmp.path(), name);
  };
  using K = ModelLoadError::Kind;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    K kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing model.mil", [](const fs::path& b) { fs::remove(b / "model.mil"); }, K::corruptBundle,
       "is corrupt: model.mil is missing"},
      {"truncated weight file", [](const fs::path& b) { fs::resize_file(b / "weights" / "weight.bin", 100); },
       K::corruptBundle, "is corrupt: blob record at offset 64"},
      {"missing weight file", [](const fs::path& b) { fs::remove(b / "weights" / "weight.bin"); }, K::corruptBundle,
       "weights/weight.bin named by BLOBFILE is missing (model.mil line 5"},
      {"truncated program",
       [](const fs::path& b) { test_support::writeTextFile(b / "model.mil", platform::sys::readFile(b / "model.mil").substr(0, 200)); },
       K::corruptBundle, "model.mil ends early"},
      {"truncated container", [](const fs::path& b) { fs::resize_file(b / "coremldata.bin", 90); },
       K::corruptBundle, "coremldata.bin"},
      {"container of an unknown kind", [](const fs::path& b) { overwriteKind(b, 0x1F6u ^ 0x10000u); },
       K::corruptBundle, "coremldata.bin names an unknown model kind 66038"},
      {"container of a neural network", [](const fs::path& b) { overwriteKind(b, 500); }, K::unsupported,
       "coremldata.bin holds a model of kind 500 (neural network), not an ML program"},
      {"container of a pipeline beside model.mil", [](const fs::path& b) { overwriteKind(b, 202); },
       K::corruptBundle, "coremldata.bin names model kind 202, which does not match model.mil"},
      {"container naming an unknown input",
       [](const fs::path& b) {
         BundleDescription d;
         d.model.inputs.push_back(FeatureDescription::array("nope", {12}, DataType::float32));
         const auto bytes = test_support::ml::encodeContainer(d);
         std::ofstream(b / "coremldata.bin", std::ios::binary)
             .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
       },
       K::corruptBundle, "input 'nope' is not an argument"},
      {"invalid metadata.json",
       [](const fs::path& b) {
         test_support::writeTextFile(b / "metadata.json", "[{\"inputSchema\": ");
       },
       K::corruptBundle, "metadata.json is not valid JSON"},
      {"unknown syntax",
       [](const fs::path& b) {
         std::string text = platform::sys::readFile(b / "model.mil");
         text.replace(text.find("add("), 4, "add<");
         test_support::writeTextFile(b / "model.mil", text);
       },
       K::unsupported, "is unsupported on this platform: unknown syntax: expected '(' opening the arguments but found '<' (model.mil line 6, column 39)"},
      {"unknown operation",
       [](const fs::path& b) {
         std::string text = platform::sys::readFile(b / "model.mil");
         text.replace(text.find("const("), 6, "frob(");
         test_support::writeTextFile(b / "model.mil", text);
       },
       K::unsupported, "is unsupported on this platform: operation 'frob' (model.mil line 5, column 36)"},
      {"blob path leaving the bundle",
       [](const fs::path& b) {
         std::string text = platform::sys::readFile(b / "model.mil");
         text.replace(text.find("@model_path/weights"), 19, "@model_path/../weights");
         test_support::writeTextFile(b / "model.mil", text);
       },
       K::corruptBundle, "leads outside the bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = simple(std::string(c.name) + ".mlmodelc");
    c.damage(bundle);
    try {
      Model::load(bundle);
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Compiled model " + std::string(c.name) + ".mlmodelc ", 0), 0u) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
}

TEST(BundleTest, FlexibleShapesMustBeIntegralSizes) {
  for (const std::string sizes : {"tensor<fp32, [?]>>>>(((\"DefaultShapes\", {{\"x\", [0x1p+100]}})))",
                                  "tensor<int64, [?]>>>>(((\"DefaultShapes\", {{\"x\", [9223372036854775807]}})))"}) {
    SCOPED_TRACE(sizes);
    const Program p = parseProgram(
        "program(1.3)\n{\n  func main<ios17>(tensor<fp32, [?]> x) [FlexibleShapeInformation = "
        "tuple<tuple<string, dict<string, " + sizes + "] {\n  } -> (x);\n}\n");
    try {
      describeProgram(p);
      ADD_FAILURE() << "described";
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.kind(), ProgramError::Kind::corrupt);
    }
  }
}

TEST(BundleTest, RegisteredBackendsComeFirst) {
  auto model = std::make_shared<test_support::ml::ProgrammaticModel>(
      ModelDescription{}, [](const FeatureProvider&, test_support::ml::CallContext&) {
        return test_support::ml::Outputs{};
      });
  test_support::ml::ScopedModelRegistration registration("bundle-test", model);
  const auto backends = registeredBackends();
  ASSERT_GE(backends.size(), 2u);
  EXPECT_EQ(backends.back()->name(), kBackendName);
  EXPECT_EQ(backends.front()->name(), test_support::ml::kBackendName);
  // A programmatic fixture bundle is not taken for an ML program.
  TemporaryDirectory tmp;
  const auto bundle = test_support::ml::writeBundle(tmp.path(), "P.mlmodelc", "bundle-test");
  EXPECT_FALSE(isProgramBundle(bundle));
  EXPECT_NO_THROW(Model::load(bundle));
}

}  // namespace
}  // namespace platform::ml::program
