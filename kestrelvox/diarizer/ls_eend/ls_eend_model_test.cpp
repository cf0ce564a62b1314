#include "kestrelvox/diarizer/ls_eend/ls_eend_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kestrelvox/download/repo.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_ls_eend.h"
#include "test_support/download/hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::diarizer::SyntheticLSEEND;

std::string snakeConfig(const LSEENDMetadata& m) {
  return R"({"chunk_size": )" + std::to_string(m.chunkSize) + R"(, "frame_duration_seconds": 0.1, "max_speakers": 4,
    "sample_rate": 8000, "max_nspks": 4, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 12,
    "subsampling": 10, "conv_delay": 2, "n_units": 4, "n_heads": 2, "enc_n_layers": 1, "dec_n_layers": 1,
    "conv_kernel_size": 3})";
}

TEST(LSEENDMetadata, DecodingAndDerivedSizes) {
  const auto expected = SyntheticLSEEND::metadata();
  EXPECT_EQ(LSEENDMetadata::fromJSON(snakeConfig(expected)), expected);
  EXPECT_EQ(LSEENDMetadata::fromJSON(expected.toJSON()), expected);  // camel-case keys, and the round trip
  EXPECT_NE(expected.toJSON().find("\"chunkSize\":10"), std::string::npos);
  auto missing = platform::sys::parseJson(snakeConfig(expected));
  missing.erase("n_mels");
  EXPECT_THROW(LSEENDMetadata::fromJSON(platform::sys::dumpJson(missing)), nlohmann::json::exception);
  auto fractional = platform::sys::parseJson(snakeConfig(expected));
  fractional["chunk_size"] = 10.5;
  EXPECT_THROW(LSEENDMetadata::fromJSON(platform::sys::dumpJson(fractional)), nlohmann::json::exception);

  LSEENDMetadata m = expected;
  m.chunkSize = 1;
  EXPECT_EQ(m.melFrames(), 2 * m.contextSize + 1);
  EXPECT_EQ(expected.melFrames(), 115);
  for (const auto& [window, fft] : std::vector<std::pair<std::int64_t, std::int64_t>>{{400, 512}, {512, 512}, {1, 1}, {0, 0}}) {
    m.winLength = window;
    EXPECT_EQ(m.nFFT(), fft) << window;
  }
}

TEST(LSEENDState, ResetCopyAndShapes) {
  const auto metadata = SyntheticLSEEND::metadata();
  const auto state = LSEENDState::make(metadata);
  EXPECT_EQ(state.encRetScale.shape(), (ml::Shape{1, 1}));
  EXPECT_EQ(state.decRetScale.shape(), (ml::Shape{1, 1}));
  EXPECT_EQ(state.decRetKv.shape(), (ml::Shape{1, 4, 2, 2, 2}));
  EXPECT_EQ(state.cnnWindow.shape(), (ml::Shape{1, 4, 4}));
  state.decRetKv.setValue(3, 7.0);
  const auto copy = state.copy();
  EXPECT_EQ(copy.decRetKv.value(3), 7.0);
  copy.decRetKv.setValue(3, 1.0);
  EXPECT_EQ(state.decRetKv.value(3), 7.0);
  const auto target = LSEENDState::make(metadata);
  const auto before = target.decRetKv;
  state.copyTo(target);
  EXPECT_EQ(target.decRetKv, before);
  EXPECT_EQ(target.decRetKv.value(3), 7.0);
  state.reset();
  for (const auto* array : {&state.encRetKv, &state.decRetKv, &state.cnnWindow}) {
    for (double v : array->toDoubleVector()) ASSERT_EQ(v, 0.0);
  }
}

class LSEENDModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<LSEENDModel> load(const SyntheticLSEEND& kit) {
    return std::make_shared<LSEENDModel>(kit.install(folder_.path()), ml::ComputeUnits::cpuOnly);
  }
  test_support::TemporaryDirectory folder_;
};

TEST_F(LSEENDModelTest, WarmupMaskAndStateBindings) {
  SyntheticLSEEND kit;
  const auto model = load(kit);
  const auto& m = model->metadata();
  LSEENDInput input(m);
  const std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
  const std::vector<float> ones(10, 1.0f);
  input.loadInputs(features, ones, 2);
  EXPECT_EQ(model->predict(input).size(), 32u);
  input.loadInputs(features, ones, 10);
  EXPECT_TRUE(model->predict(input).empty());
  EXPECT_EQ(kit.model().callCount(), 2);
  input.loadInputs(features, ones, -3);
  EXPECT_EQ(input.warmupFrames(), 0);
  EXPECT_EQ(model->predict(input).size(), 40u);

  std::vector<float> mask(10, 1.0f);
  mask[1] = mask[6] = 0.0f;
  input.loadInputs(features, mask);
  EXPECT_EQ(input.warmupFrames(), 2);
  EXPECT_FALSE(input.featureValue("probs"));
  EXPECT_EQ(input.featureNames().size(), 8u);
  EXPECT_EQ(input.featureValue("dec_kv")->multiArrayValue(), input.state().decRetKv);

  try {
    input.loadInputs(features, std::vector<float>(9, 1.0f));
    FAIL() << "no error";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
    EXPECT_STREQ(error.what(), "Input size mismatch: new=9 expected=10");
  }

  // A replaced state receives the next outputs; the old one is left alone.
  const auto old = input.state();
  input.setState(LSEENDState::make(m));
  old.cnnWindow.setValue(0, 5.0);  // the pending decision the model reports first
  input.loadInputs(features, ones, 0);
  model->predict(input);
  EXPECT_EQ(old.cnnWindow.value(0), 5.0);
  EXPECT_EQ(input.state().cnnWindow.value(0), 0.0);
  EXPECT_EQ(input.state().decRetKv.value(0), 0.0);
}

// The probabilities and the next state land in backings the wrapper reads
// afterwards: a model that leaves one of them out fails the chunk, naming it,
// instead of answering from what the backing held before.
TEST_F(LSEENDModelTest, AnOutputTheModelLeavesOutFailsTheChunk) {
  for (const std::string name : {"probs", "dec_kv_new"}) {
    SCOPED_TRACE(name);
    SyntheticLSEEND kit;
    kit.model().omitOutput(name);
    const auto model = load(kit);
    LSEENDInput input(model->metadata());
    const std::vector<float> features(static_cast<std::size_t>(model->metadata().melFrames() * model->metadata().nMels));
    input.loadInputs(features, std::vector<float>(10, 1.0f), 0);
    try {
      model->predict(input);
      ADD_FAILURE() << "no error";
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(error.what(), "Model ls_eend.mlmodelc: the prediction did not produce output '" + name + "'");
    }
  }
}

TEST_F(LSEENDModelTest, ConfigurationProblemsFailTheLoad) {
  const auto message = [&](SyntheticLSEEND::Config config) {
    SyntheticLSEEND kit(config);
    try {
      load(kit);
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(SyntheticLSEEND::Config::absent), "No `config` found in model metadata");
  EXPECT_NE(message(SyntheticLSEEND::Config::malformed), "no error");
  EXPECT_EQ(message(SyntheticLSEEND::Config::zeroSizes), "LS-EEND configuration field nHeads = 0 is below 1");
}

class LSEENDModelFromHub : public HubTest {
 protected:
  test_support::TemporaryDirectory cache_;
  SyntheticLSEEND kit_;
};

TEST_F(LSEENDModelFromHub, CachedDownloadedOrMissing) {
  using ModelNames::LSEEND::StepSize;
  using ModelNames::LSEEND::Variant;
  // Already in the cache: no hub request.
  kit_.install(cache_ / "ls-eend" / "ami" / "optimized" / "ami" / "100ms", "ls_eend_ami_100ms.mlmodelc");
  EXPECT_EQ(LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step100ms, cache_.path())->metadata().chunkSize,
            10);
  EXPECT_TRUE(hub->requests().empty());

  // Downloaded from the hub.
  test_support::TemporaryDirectory served;
  kit_.install(served / "optimized" / "ami" / "200ms", "ls_eend_ami_200ms.mlmodelc");
  hub->addFolder(Repo::lseendAmi.remotePath(), served.path());
  const auto model = LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step200ms, cache_.path());
  EXPECT_TRUE(fs::exists(cache_ / "ls-eend" / "ami" / "optimized" / "ami" / "200ms" / "ls_eend_ami_200ms.mlmodelc"));
  EXPECT_EQ(model->metadata().nMels, 23);

  // A hub without the bundle.
  std::string message = "no error";
  try {
    LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step300ms, cache_.path());
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_NE(message, "no error");
  if (message.find("HF download completed") != std::string::npos) {
    EXPECT_NE(message.find("mlmodelc missing at " + (cache_ / "ls-eend" / "ami").string()), std::string::npos);
    EXPECT_NE(message.find(". Expected HF path: optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrelvox
