#include "kestrelvox/asr/parakeet/asr_models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "kestrelvox/download/model_names.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
namespace fs = std::filesystem;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

TEST(AsrModels, ConfigurationsAndOptions) {
  const ml::ModelConfiguration defaults = AsrModels::defaultConfiguration();
  EXPECT_EQ(defaults.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings().empty());
  EXPECT_EQ(AsrModels::requiredModelNames(), ModelNames::ASR::requiredModels());

  const char* previous = std::getenv("CI");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("CI", "", 1);
  ml::ModelConfiguration optimized = AsrModels::optimizedConfiguration(false);
  EXPECT_EQ(optimized.computeUnits, ml::ComputeUnits::cpuOnly);
  EXPECT_FALSE(optimized.allowLowPrecisionAccumulationOnGPU);
  unsetenv("CI");
  optimized = AsrModels::optimizedConfiguration(true);
  EXPECT_EQ(optimized.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(optimized.allowLowPrecisionAccumulationOnGPU);
  if (saved) setenv("CI", saved->c_str(), 1);
}

TEST(AsrModels, SyntheticSetsHaveEachVersionsShape) {
  for (AsrModelVersion version :
       {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa}) {
    const SyntheticParakeetModels models(version, ParakeetScript(blankId(version)), {{5, "a"}});
    const AsrModels set = models.asrModels();
    EXPECT_EQ(set.version, version);
    EXPECT_EQ(set.usesSplitFrontend(), !hasFusedEncoder(version)) << toString(version);
    EXPECT_EQ(set.encoder.has_value(), !hasFusedEncoder(version)) << toString(version);
    EXPECT_EQ(set.vocabulary.at(5), "a");
    const ml::FeatureDescription* hIn = set.decoder.description().input("h_in");
    ASSERT_NE(hIn, nullptr);
    EXPECT_EQ(hIn->multiArrayConstraint->shape, (ml::Shape{decoderLayers(version), 1, 640})) << toString(version);
    const ml::FeatureDescription* step = set.joint.description().input("encoder_step");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->multiArrayConstraint->shape, (ml::Shape{1, encoderHiddenSize(version), 1})) << toString(version);
  }
}

TEST(AsrModels, SyntheticInstallWritesTheVersionsFiles) {
  test_support::TemporaryDirectory root;
  const SyntheticParakeetModels models(AsrModelVersion::v3, ParakeetScript(8192), {{7, "\xE2\x96\x81hi"}},
                                       ParakeetEncoderPrecision::int4);
  const fs::path folder = models.install(root.path());
  EXPECT_EQ(folder, root.path() / "parakeet-tdt-0.6b-v3");
  for (const std::string& bundle : ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4)) {
    EXPECT_TRUE(fs::exists(folder / bundle / "coremldata.bin")) << bundle;
  }
  std::ifstream vocabularyFile(folder / "parakeet_vocab.json");
  EXPECT_EQ(nlohmann::json::parse(vocabularyFile), (nlohmann::json{{"7", "\xE2\x96\x81hi"}}));
  // The installed bundles run the same synthetic models.
  const ml::Model joint = ml::Model::load(folder / "JointDecisionv3.mlmodelc");
  EXPECT_NE(joint.description().output("top_k_ids"), nullptr);
}

}  // namespace
}  // namespace kestrelvox
