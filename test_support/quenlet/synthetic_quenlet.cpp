#include "test_support/quenlet/synthetic_quenlet.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/quenlet_constants.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::quenlet {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = kestrelvox::ModelNames::Quenlet;
using kestrelvox::QuenletConstants;
using kestrelvox::QuenletVariant;
using test_support::ml::Outputs;

namespace {

std::atomic<int> kitCounter{0};

float meanOf(const SyntheticQuenlet::State& state, std::int32_t id, std::int64_t channel) {
  // Multiples of 2^-10, which half-precision outputs hold exactly.
  if (channel > 0) return static_cast<float>(id + channel) / 1024.0f;
  const auto found = state.amplitudes.find(id);
  return found == state.amplitudes.end() ? 0.5f : found->second;
}

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  const pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic Quenlet: no input ") + name);
  return array;
}

Outputs encoder(SyntheticQuenlet::State& state, std::int64_t channels, const pml::FeatureProvider& in) {
  const pml::MultiArray tokensArray = input(in, "tokens");
  input(in, "x_mask");
  const std::vector<float> tokens = tokensArray.toFloatVector();
  const auto length = static_cast<std::int64_t>(tokens.size());
  pml::MultiArray means = pml::MultiArray::make({1, channels, length}, pml::DataType::float32);
  pml::MultiArray logStds = pml::MultiArray::make({1, channels, length}, pml::DataType::float32);
  pml::MultiArray logw = pml::MultiArray::make({1, length}, pml::DataType::float32);
  std::lock_guard lock(state.mutex);
  for (std::int64_t i = 0; i < length; ++i) {
    const auto id = static_cast<std::int32_t>(tokens[static_cast<std::size_t>(i)]);
    for (std::int64_t c = 0; c < channels; ++c) {
      means.dataAs<float>()[c * length + i] = meanOf(state, id, c);
      logStds.dataAs<float>()[c * length + i] = state.logStd;
    }
    float duration = 0;
    if (const auto raw = state.logDurations.find(id); raw != state.logDurations.end()) {
      duration = raw->second;
    } else {
      const auto found = state.frames.find(id);
      const int frames = found == state.frames.end() ? 2 : found->second;
      duration = frames > 0 ? std::log(static_cast<float>(frames) - 0.5f) : -std::numeric_limits<float>::infinity();
    }
    logw.dataAs<float>()[i] = duration;
  }
  return {{"m_p", means}, {"logs_p", logStds}, {"logw", logw}};
}

Outputs synthesizer(const pml::FeatureProvider& in) {
  const pml::MultiArray latent = input(in, "z_p");
  input(in, "y_mask");
  const std::int64_t frames = latent.shape().size() == 3 ? latent.shape()[2] : 0;
  const std::int64_t hop = QuenletConstants::hopLength;
  pml::MultiArray audio = pml::MultiArray::make({1, hop * frames}, pml::DataType::float32);
  float* out = audio.dataAs<float>();
  for (std::int64_t u = 0; u < frames; ++u) {
    const auto amplitude = static_cast<float>(latent.value({0, 0, u}));
    if (amplitude == 0) continue;
    for (std::int64_t s = hop * u; s < hop * (u + 1); ++s) {
      out[s] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s) /
                                                        QuenletConstants::sampleRate));
    }
  }
  return {{"audio", audio}};
}

pml::ModelDescription description(const std::vector<std::pair<std::string, pml::DataType>>& inputs,
                                  const std::vector<std::string>& outputs) {
  pml::ModelDescription d;
  for (const auto& [name, type] : inputs) d.inputs.push_back(pml::FeatureDescription::array(name, {}, type));
  for (const auto& name : outputs) d.outputs.push_back(pml::FeatureDescription::array(name, {}, pml::DataType::float32));
  return d;
}

}  // namespace

SyntheticQuenlet::SyntheticQuenlet()
    : prefix_("synthetic-quenlet-" + std::to_string(++kitCounter) + "-"), state_(std::make_shared<State>()) {
  state_->logStd = -std::numeric_limits<float>::infinity();
  for (const QuenletVariant& variant : QuenletVariant::allCases()) {
    const std::int64_t channels = QuenletConstants::interChannels(variant);
    for (const std::string& bundle : names::requiredModels()) {
      const bool isEncoder = bundle == names::encoderFile;
      pml::ModelDescription d =
          isEncoder ? description({{"tokens", pml::DataType::int32}, {"x_mask", pml::DataType::float32}},
                                  {"m_p", "logs_p", "logw"})
                    : description({{"z_p", pml::DataType::float32}, {"y_mask", pml::DataType::float32}}, {"audio"});
      auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
          std::move(d), state_->clock.timed([state = state_, channels, isEncoder](const pml::FeatureProvider& in,
                                                                                  auto&) {
            Outputs outputs = isEncoder ? encoder(*state, channels, in) : synthesizer(in);
            {
              std::lock_guard lock(state->mutex);
              for (auto& [name, value] : outputs) {
                if (const auto type = state->outputTypes.find(name); type != state->outputTypes.end()) {
                  value = value.multiArrayValue().converted(type->second);
                }
              }
            }
            return outputs;
          }));
      test_support::ml::registerModel(modelName(variant, bundle), program);
      programs_.emplace(std::make_pair(variant.rawValue(), bundle), program);
    }
  }
}

SyntheticQuenlet::~SyntheticQuenlet() {
  for (const auto& [key, program] : programs_) {
    test_support::ml::unregisterModel(prefix_ + key.first + "-" + key.second);
  }
}

std::string SyntheticQuenlet::modelName(QuenletVariant variant, const std::string& bundle) const {
  return prefix_ + variant.rawValue() + "-" + bundle;
}

void SyntheticQuenlet::setFrames(std::int32_t id, int frames) {
  std::lock_guard lock(state_->mutex);
  state_->frames[id] = frames;
  state_->logDurations.erase(id);
}

void SyntheticQuenlet::setLogDuration(std::int32_t id, float logw) {
  std::lock_guard lock(state_->mutex);
  state_->logDurations[id] = logw;
}

void SyntheticQuenlet::setAmplitude(std::int32_t id, float amplitude) {
  std::lock_guard lock(state_->mutex);
  state_->amplitudes[id] = amplitude;
}

void SyntheticQuenlet::setLogStd(float logStd) {
  std::lock_guard lock(state_->mutex);
  state_->logStd = logStd;
}

void SyntheticQuenlet::setOutputType(const std::string& output, std::optional<pml::DataType> type) {
  std::lock_guard lock(state_->mutex);
  if (type) {
    state_->outputTypes.insert_or_assign(output, *type);
  } else {
    state_->outputTypes.erase(output);
  }
}

void SyntheticQuenlet::setRecordCalls(bool record) {
  for (const auto& [key, program] : programs_) program->setRecordCalls(record);
}

float SyntheticQuenlet::mean(std::int32_t id, std::int64_t channel) const {
  std::lock_guard lock(state_->mutex);
  return meanOf(*state_, id, channel);
}

test_support::ml::ProgrammaticModel& SyntheticQuenlet::program(QuenletVariant variant,
                                                                const std::string& bundleName) const {
  return *programs_.at({variant.rawValue(), bundleName});
}

std::chrono::nanoseconds SyntheticQuenlet::predictTime() const { return state_->clock.total(); }

void SyntheticQuenlet::resetPredictTime() { state_->clock.reset(); }

void SyntheticQuenlet::install(QuenletVariant variant, const fs::path& folder,
                               const std::optional<std::set<std::string>>& bundles) const {
  for (const std::string& bundle : bundles ? *bundles : names::requiredModels()) {
    test_support::ml::writeBundle(folder, bundle, modelName(variant, bundle));
  }
}

void SyntheticQuenlet::serve(test_support::FixtureHub& hub) const {
  for (const QuenletVariant& variant : QuenletVariant::allCases()) {
    test_support::TemporaryDirectory staging;
    install(variant, staging.path());
    hub.addFolder(variant.repo().remotePath(), staging.path(), *variant.repo().subPath());
  }
}

}  // namespace test_support::quenlet
