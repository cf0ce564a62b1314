#include "platform/ml/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/cancellation.h"
#include "platform/ml/backend_registry.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/base/temporary_directory.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using test_support::ml::CallContext;
using test_support::ml::Outputs;
using test_support::ml::ProgrammaticModel;
using test_support::ml::ScopedModelRegistration;
using test_support::TemporaryDirectory;

// y = 2 * x + b, elementwise, for x of shape [1, n] (n from 1 to 64), b a double.
std::shared_ptr<ProgrammaticModel> affineModel() {
  ModelDescription d;
  d.inputs.push_back(FeatureDescription::array(
      "x", {1, 4}, DataType::float32,
      ShapeConstraint{ShapeConstraint::Type::range, {}, {SizeRange{1, 1}, SizeRange{1, 64}}}));
  d.inputs.push_back(FeatureDescription::scalar("b", FeatureType::double_));
  d.outputs.push_back(FeatureDescription::array("y", {}, DataType::float32));
  d.outputs.push_back(FeatureDescription::array("count", {1}, DataType::int32));
  d.creatorDefinedMetadata["config"] = "{\"k\": 1}";
  return std::make_shared<ProgrammaticModel>(d, [](const FeatureProvider& in, CallContext&) {
    const MultiArray x = in.featureValue("x")->multiArrayValue();
    const double b = *in.featureValue("b")->doubleValue();
    MultiArray y = MultiArray::make(x.shape(), DataType::float32);
    for (std::int64_t i = 0; i < x.count(); ++i) y.setValue(i, 2 * x[i] + b);
    MultiArray count = MultiArray::make({1}, DataType::int32);
    count.setValue(0, static_cast<double>(x.count()));
    return Outputs{{"y", y}, {"count", count}};
  });
}

ModelLoadError::Kind kindOfLoad(const fs::path& bundle, std::string* message = nullptr) {
  try {
    Model::load(bundle);
  } catch (const ModelLoadError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "loaded " << bundle;
  return ModelLoadError::Kind::cancelled;
}

class ModelTest : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  std::shared_ptr<ProgrammaticModel> affine = affineModel();
  ScopedModelRegistration registration{"affine", affine};
  fs::path bundle = test_support::ml::writeBundle(dir.path(), "Affine.mlmodelc", "affine");

  static DictionaryFeatureProvider inputs(std::vector<float> values, double b) {
    const auto n = static_cast<std::int64_t>(values.size());
    return DictionaryFeatureProvider{{"x", test_support::ml::makeFloatArray({1, n}, values)},
                                     {"b", FeatureValue::double_(b)}};
  }
};

TEST_F(ModelTest, LoadsAndDescribesTheBundle) {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  Model model = Model::load(bundle, configuration);
  EXPECT_EQ(model.backendName(), "programmatic");
  EXPECT_EQ(model.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model.description().outputNames(), (std::vector<std::string>{"count", "y"}));
  EXPECT_EQ(model.description().outputDescriptionsByName().begin()->first, "count");
  EXPECT_EQ(model.description().inputs.front().name, "x");  // declared order kept
  EXPECT_EQ(model.description().creatorDefinedMetadata.at("config"), "{\"k\": 1}");

  DictionaryFeatureProvider out = model.prediction(inputs({1, 2, 3}, 0.5));
  EXPECT_EQ(out.multiArray("y").toFloatVector(), (std::vector<float>{2.5f, 4.5f, 6.5f}));
  EXPECT_EQ(out.multiArray("count")[0], 3.0);
  EXPECT_EQ(affine->calls().front().computeUnits, ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(ModelTest, LoadErrorsAreClassified) {
  std::string message;
  EXPECT_EQ(kindOfLoad(dir.path() / "Absent.mlmodelc"), ModelLoadError::Kind::missingBundle);

  fs::remove(bundle / "coremldata.bin");
  EXPECT_EQ(kindOfLoad(bundle, &message), ModelLoadError::Kind::corruptBundle);
  EXPECT_NE(message.find("coremldata.bin"), std::string::npos);

  std::ofstream(dir.path() / "File.mlmodelc") << "x";
  EXPECT_EQ(kindOfLoad(dir.path() / "File.mlmodelc"), ModelLoadError::Kind::corruptBundle);

  // A valid bundle that nothing here can execute: its own kind, naming the bundle.
  const fs::path foreign = dir.path() / "Foreign.mlmodelc";
  fs::create_directories(foreign / "weights");
  std::ofstream(foreign / "coremldata.bin") << "opaque";
  EXPECT_EQ(kindOfLoad(foreign, &message), ModelLoadError::Kind::unsupported);
  EXPECT_NE(message.find("Foreign.mlmodelc"), std::string::npos);

  const fs::path unregistered = test_support::ml::writeBundle(dir.path(), "Other.mlmodelc", "not-registered");
  EXPECT_EQ(kindOfLoad(unregistered), ModelLoadError::Kind::unsupported);

  affine->failLoads(ModelLoadError::Kind::corruptBundle, "bad weights");
  EXPECT_EQ(kindOfLoad(test_support::ml::writeBundle(dir.path(), "B.mlmodelc", "affine"), &message),
            ModelLoadError::Kind::corruptBundle);
  EXPECT_EQ(message, "bad weights");

  std::stop_source stop;
  stop.request_stop();
  try {
    Model::load(bundle, {}, stop.get_token());
    ADD_FAILURE();
  } catch (const platform::sys::CancellationError& e) {
    EXPECT_EQ(loadErrorKind(e), ModelLoadError::Kind::cancelled);
  }
  EXPECT_EQ(loadErrorKind(MLError("other")), std::nullopt);
}

TEST_F(ModelTest, RejectsInputsOutsideTheDescription) {
  Model model = Model::load(bundle);
  auto code = [&](const DictionaryFeatureProvider& in) {
    try {
      model.prediction(in);
    } catch (const MLError& e) {
      return e.code();
    }
    return MLError::Code::generic;
  };
  EXPECT_EQ(code(DictionaryFeatureProvider{{"b", FeatureValue::double_(1)}}), MLError::Code::missingFeature);
  EXPECT_EQ(code(DictionaryFeatureProvider{{"x", MultiArray::make({2, 4}, DataType::float32)},
                                           {"b", FeatureValue::double_(1)}}),
            MLError::Code::featureType);
  EXPECT_EQ(code(DictionaryFeatureProvider{{"x", FeatureValue::string("no")}, {"b", FeatureValue::double_(1)}}),
            MLError::Code::featureType);
  EXPECT_EQ(affine->callCount(), 0);
  // Flexible dimension within its range, and an int64 where a double is declared.
  EXPECT_NO_THROW(model.prediction(DictionaryFeatureProvider{{"x", MultiArray::make({1, 64}, DataType::float32)},
                                                             {"b", FeatureValue::int64(1)}}));
}

TEST_F(ModelTest, PredictsIntoOutputBackingsFromFourThreads) {
  Model model = Model::load(bundle);
  // Hold every call until four run together, proving predictions are not serialised.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  auto gated = std::make_shared<ProgrammaticModel>(model.description(), [&](const FeatureProvider& in, CallContext& c) {
    {
      std::unique_lock lock(mutex);
      if (++arrived <= 4) {
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 4; });
      }
    }
    DictionaryFeatureProvider out = affineModel()->predict(in, nullptr, {}, c.options, {});
    return Outputs(out.features().begin(), out.features().end());
  });
  ScopedModelRegistration gatedRegistration("gated", gated);
  Model shared = Model::load(test_support::ml::writeBundle(dir.path(), "Gated.mlmodelc", "gated"));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        PredictionOptions options;
        // The backing has another type and padded layout than the output.
        MultiArray backing = MultiArray::make({1, 3}, DataType::float64, {16, 1});
        options.outputBackings()["y"] = backing;
        const float v = static_cast<float>(t * 100 + i);
        DictionaryFeatureProvider out = shared.prediction(inputs({v, v + 1, v + 2}, 1.0), options);
        const bool ok = out.multiArray("y") == backing && backing[0] == 2 * v + 1 && backing[2] == 2 * v + 5;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(gated->callCount(), 100);
  EXPECT_EQ(gated->maxConcurrentCalls(), 4);
}

TEST_F(ModelTest, OutputBoundToItsOwnInputAndChainedWithoutCopy) {
  Model model = Model::load(bundle);
  DictionaryFeatureProvider in = inputs({1, 2, 3, 4}, 0.0);
  MultiArray x = in.multiArray("x");
  PredictionOptions options;
  options.outputBackings()["y"] = x;  // the output overwrites the array that feeds it
  DictionaryFeatureProvider out = model.prediction(in, options);
  EXPECT_TRUE(out.multiArray("y") == x);
  EXPECT_EQ(x.toFloatVector(), (std::vector<float>{2, 4, 6, 8}));

  // The next prediction receives the very array the previous one returned.
  model.prediction(DictionaryFeatureProvider{{"x", out.featureValue("y").value()}, {"b", FeatureValue::double_(0)}});
  const auto calls = affine->calls();
  EXPECT_TRUE(calls.back().inputs.multiArray("x") == x);
  EXPECT_EQ(calls.front().values.at("x"), (std::vector<double>{1, 2, 3, 4}));

  PredictionOptions wrongSize;
  wrongSize.outputBackings()["y"] = MultiArray::make({1, 5}, DataType::float32);
  EXPECT_THROW(model.prediction(inputs({1, 2, 3, 4}, 0.0), wrongSize), MLError);
}

TEST_F(ModelTest, InjectedFaults) {
  Model model = Model::load(bundle);
  affine->failOnCall(2, "boom");
  EXPECT_NO_THROW(model.prediction(inputs({1}, 0)));
  try {
    model.prediction(inputs({1}, 0));
    ADD_FAILURE();
  } catch (const MLError& e) {
    EXPECT_EQ(e.code(), MLError::Code::predictionFailed);
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_NO_THROW(model.prediction(inputs({1}, 0)));

  affine->setStridedOutputs(true);
  affine->setFloat16Outputs(true);
  DictionaryFeatureProvider out = model.prediction(inputs({1, 2, 3}, 0));
  MultiArray y = out.multiArray("y");
  EXPECT_EQ(y.dataType(), DataType::float16);
  EXPECT_EQ(y.strides(), (Strides{16, 1}));  // rows padded
  EXPECT_EQ(y.toFloatVector(), (std::vector<float>{2, 4, 6}));
  EXPECT_EQ(affine->callCount(), 4);
}

// Callers read a declared output, or the backing they handed over, without
// asking whether the prediction wrote it: an output it leaves out fails the
// prediction, naming the output, however the prediction is made. An output
// the bundle declares optional may be left out.
TEST_F(ModelTest, AnOutputThePredictionLeavesOutFailsIt) {
  Model model = Model::load(bundle);
  const auto failure = [](const std::function<void()>& predict) -> std::string {
    try {
      predict();
    } catch (const MLError& e) {
      return e.code() == MLError::Code::predictionFailed ? e.what() : "another code: " + std::string(e.what());
    }
    return "no error";
  };
  const std::string countMissing = "Model Affine.mlmodelc: the prediction did not produce output 'count'";
  PredictionOptions countBacked;
  countBacked.outputBackings()["count"] = MultiArray::make({1}, DataType::int32);
  BatchProvider batch;
  batch.append(std::make_shared<DictionaryFeatureProvider>(inputs({1}, 0)));

  affine->omitOutput("count");
  EXPECT_EQ(failure([&] { model.prediction(inputs({1, 2}, 0)); }), countMissing);
  EXPECT_EQ(failure([&] { model.prediction(inputs({1, 2}, 0), countBacked); }), countMissing);
  EXPECT_EQ(failure([&] { model.predictions(batch); }), countMissing);

  // A backing for an output the model neither declares nor produces.
  affine->reset();
  PredictionOptions strayBacking;
  strayBacking.outputBackings()["probs"] = MultiArray::make({1}, DataType::float32);
  EXPECT_EQ(failure([&] { model.prediction(inputs({1, 2}, 0), strayBacking); }),
            "Model Affine.mlmodelc: the prediction did not produce output 'probs'");

  ModelDescription optional = model.description();
  optional.outputs[1].isOptional = true;
  auto sparse = std::make_shared<ProgrammaticModel>(optional, [](const FeatureProvider& in, CallContext& c) {
    const DictionaryFeatureProvider all = affineModel()->predict(in, nullptr, {}, c.options, {});
    Outputs out(all.features().begin(), all.features().end());
    out.erase("count");
    return out;
  });
  ScopedModelRegistration sparseRegistration("sparse", sparse);
  const Model sparseModel = Model::load(test_support::ml::writeBundle(dir.path(), "Sparse.mlmodelc", "sparse"));
  EXPECT_EQ(sparseModel.prediction(inputs({1, 2}, 0)).multiArray("y").toFloatVector(), (std::vector<float>{2, 4}));
  EXPECT_EQ(failure([&] { sparseModel.prediction(inputs({1, 2}, 0), countBacked); }),
            "Model Sparse.mlmodelc: the prediction did not produce output 'count'");
}

TEST_F(ModelTest, CancellationDuringPredictionSurfacesAsCancellationError) {
  Model model = Model::load(bundle);
  affine->setCost(std::chrono::seconds(10));
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(model.prediction(inputs({1}, 0), {}, stop.get_token()), platform::sys::CancellationError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ModelTest, BatchPredictionKeepsOrder) {
  Model model = Model::load(bundle);
  BatchProvider batch;
  for (float v : {1.0f, 2.0f, 3.0f}) batch.append(std::make_shared<DictionaryFeatureProvider>(inputs({v}, 0)));
  const auto results = model.predictions(batch);
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].multiArray("y")[0], 2.0 * static_cast<double>(i + 1));
  EXPECT_TRUE(model.predictions(BatchProvider()).empty());
}

TEST_F(ModelTest, CompilesAPackageIntoALoadableBundle) {
  const fs::path package = test_support::ml::writePackage(dir.path(), "Affine.mlpackage", "affine");
  const fs::path compiled = Model::compileModel(package);
  EXPECT_EQ(compiled.filename(), "Affine.mlmodelc");
  EXPECT_TRUE(fs::exists(compiled / "coremldata.bin"));
  EXPECT_EQ(Model::load(compiled).prediction(inputs({1}, 0)).multiArray("y")[0], 2.0);
  fs::remove_all(compiled.parent_path());

  fs::remove(package / "Manifest.json");
  try {
    Model::compileModel(package);
    ADD_FAILURE();
  } catch (const ModelLoadError& e) {
    EXPECT_EQ(e.kind(), ModelLoadError::Kind::corruptBundle);
  }
}

// Two functions of one bundle sharing a key/value cache through one State.
TEST(StatefulModel, FunctionsShareOneState) {
  TemporaryDirectory dir;
  ModelDescription d;
  d.inputs.push_back(FeatureDescription::array("v", {1}, DataType::float32));
  d.outputs.push_back(FeatureDescription::array("sum", {1}, DataType::float32));
  d.states.push_back(FeatureDescription::array("kv_k_0", {4}, DataType::float16));
  auto model = std::make_shared<ProgrammaticModel>(d, nullptr);
  ModelDescription prefillDescription = d;
  prefillDescription.outputs.clear();
  model->addFunction("prefill", prefillDescription, [](const FeatureProvider& in, CallContext& c) {
    MultiArray cache = c.state->tensor("kv_k_0");
    for (std::int64_t i = 0; i < 4; ++i) cache.setValue(i, in.featureValue("v")->multiArrayValue()[0]);
    return Outputs{};
  });
  model->addFunction("generate", d, [](const FeatureProvider&, CallContext& c) {
    MultiArray cache = c.state->tensor("kv_k_0");
    MultiArray sum = MultiArray::make({1}, DataType::float32);
    double s = 0;
    for (std::int64_t i = 0; i < 4; ++i) s += cache[i];
    sum.setValue(0, s);
    return Outputs{{"sum", sum}};
  });
  ScopedModelRegistration registration("pocket", model);
  const fs::path bundle = test_support::ml::writeBundle(dir.path(), "pocket_state.mlmodelc", "pocket");
  ModelConfiguration prefillConfig;
  prefillConfig.functionName = "prefill";
  ModelConfiguration generateConfig;
  generateConfig.functionName = "generate";
  Model prefill = Model::load(bundle, prefillConfig);
  Model generate = Model::load(bundle, generateConfig);

  State state = generate.makeState();
  EXPECT_EQ(state.names(), (std::set<std::string>{"kv_k_0"}));
  DictionaryFeatureProvider in{{"v", test_support::ml::makeFloatArray({1}, {1.5f})}};
  prefill.prediction(in, state);
  EXPECT_EQ(generate.prediction(in, state).multiArray("sum")[0], 6.0);
  // The state is writable from outside too.
  state.withMultiArray("kv_k_0", [](const MultiArray& t) { t.fill(0.25); });
  EXPECT_EQ(generate.prediction(in, state).multiArray("sum")[0], 1.0);

  EXPECT_THROW(generate.prediction(in), MLError);
  EXPECT_THROW(state.tensor("kv_v_0"), MLError);
  ModelConfiguration unknown;
  unknown.functionName = "decode";
  try {
    Model::load(bundle, unknown);
    ADD_FAILURE();
  } catch (const ModelLoadError& e) {
    EXPECT_EQ(e.kind(), ModelLoadError::Kind::unsupported);
  }
}

}  // namespace
}  // namespace platform::ml
