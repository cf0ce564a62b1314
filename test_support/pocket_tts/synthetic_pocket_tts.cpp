#include "test_support/pocket_tts/synthetic_pocket_tts.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace test_support::pocket_tts {
namespace {

using pml::DataType;
using pml::FeatureDescription;

std::string uniqueName(const std::string& role) {
  static std::atomic<int> counter{0};
  return "pocket-tts-" + role + "-" + std::to_string(counter++);
}

}  // namespace

std::vector<FeatureDescription> gpuTransformerOutputs(int layers, bool flowLM, unsigned seed) {
  std::vector<FeatureDescription> outputs;
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(2 * i + 1);
    outputs.push_back(FeatureDescription::array("new_cache_" + n + "_internal_tensor_assign_2", {2, 1, 512, 16, 64},
                                                DataType::float32));
    outputs.push_back(FeatureDescription::array("new_offset_" + n, {1}, DataType::float32));
  }
  if (flowLM) {
    outputs.push_back(FeatureDescription::array("transformer_out", {1, 1, 1024}, DataType::float32));
    outputs.push_back(FeatureDescription::array("eos_logit", {1, 1, 1}, DataType::float32));
  }
  if (seed != 0) std::shuffle(outputs.begin(), outputs.end(), std::mt19937(seed));
  return outputs;
}

const std::vector<MimiState>& mimiStates() {
  static const std::vector<MimiState> states{
      {"upsample_partial", {1, 16, 2}}, {"attn0_cache", {2, 1, 4, 8}},  {"attn0_offset", {1}},
      {"attn1_cache", {2, 1, 4, 8}},    {"attn1_offset", {1}},          {"conv0_prev", {1, 32, 6}},
      {"conv0_first", {1}},             {"convtr0_partial", {1, 16, 4}}, {"res0_conv0_prev", {1, 16, 2}},
      {"res0_conv0_first", {1}},        {"res0_conv1_prev", {1, 8, 0}}, {"res0_conv1_first", {1}},
      {"convtr1_partial", {1, 8, 4}},   {"res1_conv0_prev", {1, 8, 2}}, {"res1_conv0_first", {1}},
      {"res1_conv1_prev", {1, 8, 2}},   {"res1_conv1_first", {1}},      {"convtr2_partial", {1, 8, 4}},
      {"res2_conv0_prev", {1, 8, 2}},   {"res2_conv0_first", {1}},      {"res2_conv1_prev", {1, 8, 2}},
      {"res2_conv1_first", {1}},        {"conv_final_prev", {1, 16, 6}}, {"conv_final_first", {1}},
  };
  return states;
}

pml::ModelDescription mimiDecoderDescription(MimiOutputNames names) {
  pml::ModelDescription description;
  description.inputs.push_back(FeatureDescription::array("latent", {1, 32}, DataType::float32));
  description.outputs.push_back(FeatureDescription::array("audio_out", {1, 1, 1920}, DataType::float32));
  const auto& states = mimiStates();
  for (std::size_t k = 0; k < states.size(); ++k) {
    description.inputs.push_back(FeatureDescription::array(states[k].name, states[k].shape, DataType::float32));
    const std::string output =
        names == MimiOutputNames::sameAsInputs ? states[k].name : "var_" + std::to_string(100 + k);
    description.outputs.push_back(FeatureDescription::array(output, states[k].shape, DataType::float32));
  }
  // Outputs come in an order of the builder's own.
  std::reverse(description.outputs.begin(), description.outputs.end());
  return description;
}

SyntheticMimiEncoder::SyntheticMimiEncoder(const fs::path& folder) : name_(uniqueName("mimi-encoder")) {
  pml::ModelDescription description;
  description.inputs.push_back(FeatureDescription::array("audio", {1, 1, 240000}, DataType::float32));
  description.outputs.push_back(FeatureDescription::array("conditioning", {1, 125, 1024}, DataType::float32));
  model_ = std::make_shared<ml::ProgrammaticModel>(
      description, [](const pml::FeatureProvider& inputs, ml::CallContext&) -> ml::Outputs {
        const std::vector<float> audio = inputs.featureValue("audio")->multiArrayValue().toFloatVector();
        const std::vector<float> frames = expectedFrames(audio, 125);
        return {{"conditioning", ml::makeFloatArray({1, 125, 1024}, frames)}};
      });
  model_->setRecordValues(false);
  ml::registerModel(name_, model_);
  bundle_ = ml::writeBundle(folder, "mimi_encoderv2.mlmodelc", name_);
}

SyntheticMimiEncoder::~SyntheticMimiEncoder() { ml::unregisterModel(name_); }

pml::Model SyntheticMimiEncoder::load() const { return pml::Model::load(bundle_); }

std::vector<float> SyntheticMimiEncoder::expectedFrames(const std::vector<float>& samples, int frames) {
  std::vector<float> values(static_cast<std::size_t>(frames) * 1024);
  for (int f = 0; f < frames; ++f) {
    double sum = 0;
    for (int i = 0; i < 1920; ++i) {
      const std::size_t at = static_cast<std::size_t>(f) * 1920 + i;
      sum += at < samples.size() ? samples[at] : 0.0;
    }
    const float mean = static_cast<float>(sum / 1920);
    for (int j = 0; j < 1024; ++j) values[static_cast<std::size_t>(f) * 1024 + j] = mean + static_cast<float>(j) / 1024;
  }
  return values;
}

}  // namespace test_support::pocket_tts
