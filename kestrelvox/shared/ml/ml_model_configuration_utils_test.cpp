#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrelvox/shared/ml/ane_memory_utils.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

TEST(MLModelConfigurationUtils, DefaultConfiguration) {
  const ml::ModelConfiguration c = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(c.computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
  EXPECT_FALSE(c.functionName.has_value());
}

TEST(MLModelConfigurationUtils, ModelsDirectoryUnderDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/tmp/kv-data", 1);
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), std::filesystem::path("/tmp/kv-data/Kestrelvox/Models"));
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-tdt-0.6b-v3-coreml"),
            std::filesystem::path("/tmp/kv-data/Kestrelvox/Models/parakeet-tdt-0.6b-v3-coreml"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/kv-data/Kestrelvox"));
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(MLMultiArrayReset, FillsFloatAndIntegerArraysHonouringPadding) {
  ml::MultiArray f = ml::MultiArray::make({5}, ml::DataType::float32);
  reset(f, 0.5);
  EXPECT_EQ(f.toFloatVector(), std::vector<float>(5, 0.5f));

  ml::MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3}, ml::DataType::float32, true);
  reset(padded, 2.0);
  EXPECT_EQ(padded.toFloatVector(), std::vector<float>(6, 2.0f));
  EXPECT_EQ(padded.dataAs<float>()[3], 0.0f);  // padding, not the second row

  ml::MultiArray i = ml::MultiArray::make({3}, ml::DataType::int32);
  reset(i, 7.9);
  EXPECT_EQ(i.toDoubleVector(), std::vector<double>(3, 7.0));

  ml::MultiArray h = ml::MultiArray::make({3}, ml::DataType::float16);
  reset(h, 1.0);
  EXPECT_EQ(h.toFloatVector(), std::vector<float>(3, 0.0f));
}

TEST(CompatPrediction, PassesResultsAndErrorsThrough) {
  namespace kit = test_support::ml;
  ml::ModelDescription d;
  d.inputs.push_back(ml::FeatureDescription::array("x", {1}, ml::DataType::float32));
  d.outputs.push_back(ml::FeatureDescription::array("y", {1}, ml::DataType::float32));
  auto model = std::make_shared<kit::ProgrammaticModel>(d, [](const ml::FeatureProvider& in, kit::CallContext&) {
    return kit::Outputs{{"y", in.featureValue("x").value()}};
  });
  kit::ScopedModelRegistration registration("echo", model);
  test_support::TemporaryDirectory dir;
  ml::Model loaded = ml::Model::load(kit::writeBundle(dir.path(), "Echo.mlmodelc", "echo"));
  ml::MultiArray x = kit::makeFloatArray({1}, {4.0f});
  EXPECT_TRUE(compatPrediction(loaded, ml::DictionaryFeatureProvider{{"x", x}}).multiArray("y") == x);
  model->failOnCall(2, "down");
  EXPECT_THROW(compatPrediction(loaded, ml::DictionaryFeatureProvider{{"x", x}}), ml::MLError);
}

}  // namespace
}  // namespace kestrelvox
