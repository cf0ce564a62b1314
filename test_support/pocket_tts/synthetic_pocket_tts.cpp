#include "test_support/pocket_tts/synthetic_pocket_tts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
      {"upsample_partial", {1, 16, 2}},
      {"attn0_cache", {2, 1, 4, 8}},
      {"attn0_offset", {1}},
      {"attn1_cache", {2, 1, 4, 8}},
      {"attn1_offset", {1}},
      {"conv0_prev", {1, 32, 6}},
      {"conv0_first", {1}},
      {"convtr0_partial", {1, 16, 4}},
      {"res0_conv0_prev", {1, 16, 2}},
      {"res0_conv0_first", {1}},
      {"res0_conv1_prev", {1, 8, 0}},
      {"res0_conv1_first", {1}},
      {"convtr1_partial", {1, 8, 4}},
      {"res1_conv0_prev", {1, 8, 2}},
      {"res1_conv0_first", {1}},
      {"res1_conv1_prev", {1, 8, 2}},
      {"res1_conv1_first", {1}},
      {"convtr2_partial", {1, 8, 4}},
      {"res2_conv0_prev", {1, 8, 2}},
      {"res2_conv0_first", {1}},
      {"res2_conv1_prev", {1, 8, 2}},
      {"res2_conv1_first", {1}},
      {"conv_final_prev", {1, 16, 6}},
      {"conv_final_first", {1}},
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

namespace {
const ml::PredictClock kitClock;
}  // namespace

ml::PredictFunction timed(ml::PredictFunction predict) { return kitClock.timed(std::move(predict)); }
std::chrono::nanoseconds predictTime() { return kitClock.total(); }
void resetPredictTime() { kitClock.reset(); }

RegisteredModel::RegisteredModel(const fs::path& folder, const std::string& bundleName,
                                 pml::ModelDescription description, ml::PredictFunction predict)
    : name_(uniqueName(bundleName)),
      model_(std::make_shared<ml::ProgrammaticModel>(std::move(description), timed(std::move(predict)))) {
  ml::registerModel(name_, model_);
  bundle_ = ml::writeBundle(folder, bundleName, name_);
}

RegisteredModel::~RegisteredModel() { ml::unregisterModel(name_); }

pml::Model RegisteredModel::load(const pml::ModelConfiguration& configuration) const {
  return pml::Model::load(bundle_, configuration);
}

fs::path RegisteredModel::writeBundle(const fs::path& folder, const std::string& bundleName) const {
  return ml::writeBundle(folder, bundleName, name_);
}

namespace {

pml::ModelDescription encoderDescription() {
  pml::ModelDescription description;
  description.inputs.push_back(FeatureDescription::array("audio", {1, 1, 240000}, DataType::float32));
  description.outputs.push_back(FeatureDescription::array("conditioning", {1, 125, 1024}, DataType::float32));
  return description;
}

pml::MultiArray inputArray(const pml::FeatureProvider& inputs, const std::string& name) {
  const auto value = inputs.featureValue(name);
  return value ? value->multiArrayValue() : pml::MultiArray();
}

}  // namespace

SyntheticMimiEncoder::SyntheticMimiEncoder(const fs::path& folder, const std::string& bundleName)
    : RegisteredModel(folder, bundleName, encoderDescription(),
                      [](const pml::FeatureProvider& inputs, ml::CallContext&) -> ml::Outputs {
                        const std::vector<float> audio = inputArray(inputs, "audio").toFloatVector();
                        return {{"conditioning", ml::makeFloatArray({1, 125, 1024}, expectedFrames(audio, 125))}};
                      }) {
  model().setRecordValues(false);
}

SyntheticFlowDecoder::SyntheticFlowDecoder(const fs::path& folder, FlowOutput output)
    : RegisteredModel(
          folder, "flow_decoder_fused.mlmodelc",
          [output] {
            pml::ModelDescription description;
            description.inputs = {FeatureDescription::array("transformer_out", {1, 1024}, DataType::float32),
                                  FeatureDescription::array("latent_init", {1, 32}, DataType::float32)};
            if (output != FlowOutput::none)
              description.outputs = {FeatureDescription::array(
                  output == FlowOutput::latentFinal ? "latent_final" : "var_7", {1, 32}, DataType::float32)};
            return description;
          }(),
          [output](const pml::FeatureProvider& inputs, ml::CallContext&) -> ml::Outputs {
            if (output == FlowOutput::none) return {};
            const pml::MultiArray transformer = inputArray(inputs, "transformer_out");
            const pml::MultiArray noise = inputArray(inputs, "latent_init");
            std::vector<float> latent(32);
            for (int i = 0; i < 32; ++i)
              latent[i] = static_cast<float>(noise.value(i)) + static_cast<float>(transformer.value(i));
            return {
                {output == FlowOutput::latentFinal ? "latent_final" : "var_7", ml::makeFloatArray({1, 32}, latent)}};
          }) {}

float SyntheticMimiDecoder::expectedSample(float latent0, int n) {
  return latent0 * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * 440.0 * n / 24000.0));
}

SyntheticMimiDecoder::SyntheticMimiDecoder(const fs::path& folder, MimiOutputNames names)
    : RegisteredModel(folder, "mimi_decoder.mlmodelc", mimiDecoderDescription(names),
                      [names](const pml::FeatureProvider& inputs, ml::CallContext&) -> ml::Outputs {
                        const float latent0 = static_cast<float>(inputArray(inputs, "latent").value(0));
                        std::vector<float> audio(1920);
                        for (int n = 0; n < 1920; ++n) audio[n] = expectedSample(latent0, n);
                        ml::Outputs outputs{{"audio_out", ml::makeFloatArray({1, 1, 1920}, audio)}};
                        const auto& states = mimiStates();
                        for (std::size_t k = 0; k < states.size(); ++k) {
                          const pml::MultiArray input = inputArray(inputs, states[k].name);
                          pml::MultiArray next = pml::MultiArray::make(states[k].shape, DataType::float32);
                          for (std::int64_t i = 0; input && i < next.count(); ++i) next.setValue(i, input.value(i) + 1);
                          const std::string output = names == MimiOutputNames::sameAsInputs
                                                         ? states[k].name
                                                         : "var_" + std::to_string(100 + k);
                          outputs.emplace(output, next);
                        }
                        return outputs;
                      }) {}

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
