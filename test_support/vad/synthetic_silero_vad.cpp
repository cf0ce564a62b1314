#include "test_support/vad/synthetic_silero_vad.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"

namespace test_support::vad {

namespace fs = std::filesystem;

namespace {

std::atomic<int> instanceCounter{0};

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic VAD: no input ") + name);
  return array;
}

// Root mean square of the chunk, summed pairwise so that a constant chunk
// gives its value back exactly.
double rms(std::vector<double> squares) {
  for (std::size_t n = squares.size(); n > 1; n = (n + 1) / 2) {
    for (std::size_t i = 0; i < n / 2; ++i) squares[i] = squares[2 * i] + squares[2 * i + 1];
    if (n % 2 == 1) squares[n / 2] = squares[n - 1];
  }
  return squares.empty() ? 0.0 : std::sqrt(squares[0] / static_cast<double>(kChunkSamples));
}

pml::ModelDescription description(const std::string& probabilityName) {
  pml::ModelDescription d;
  d.inputs.push_back(
      pml::FeatureDescription::array("audio_input", {1, kContextSamples + kChunkSamples}, pml::DataType::float32));
  d.inputs.push_back(pml::FeatureDescription::array("hidden_state", {1, kStateSize}, pml::DataType::float32));
  d.inputs.push_back(pml::FeatureDescription::array("cell_state", {1, kStateSize}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array(probabilityName, {1, 1}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("new_hidden_state", {1, kStateSize}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("new_cell_state", {1, kStateSize}, pml::DataType::float32));
  return d;
}

pml::MultiArray firstValues(const pml::MultiArray& array, std::int64_t count) {
  const std::vector<float> values = array.toFloatVector();
  const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, array.count()));
  return test_support::ml::makeFloatArray({1, static_cast<std::int64_t>(kept)},
                                          std::vector<float>(values.begin(), values.begin() + kept));
}

}  // namespace

std::vector<float> constantChunks(const std::vector<float>& probabilities) {
  std::vector<float> samples;
  samples.reserve(probabilities.size() * kChunkSamples);
  for (const float p : probabilities) samples.insert(samples.end(), kChunkSamples, p);
  return samples;
}

SyntheticSileroVad::SyntheticSileroVad(std::string probabilityOutputName)
    : probabilityOutputName_(std::move(probabilityOutputName)),
      registeredName_("synthetic-silero-vad-" + std::to_string(++instanceCounter)) {
  auto knobs = knobs_;
  const std::string probabilityName = probabilityOutputName_;
  program_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      description(probabilityName),
      [knobs, probabilityName](const pml::FeatureProvider& inputs, test_support::ml::CallContext&) {
        const pml::MultiArray audio = input(inputs, "audio_input");
        const pml::MultiArray hidden = input(inputs, "hidden_state");
        const pml::MultiArray cell = input(inputs, "cell_state");
        float gain = 1.0f;
        std::map<std::string, std::int64_t> shortened;
        {
          std::lock_guard lock(knobs->mutex);
          gain = knobs->gain;
          shortened = knobs->shortened;
        }

        std::vector<double> squares;
        squares.reserve(kChunkSamples);
        for (std::int64_t i = kContextSamples; i < audio.count(); ++i) {
          const double v = audio.value(i);
          squares.push_back(v * v);
        }
        const double probability = std::min(1.0, static_cast<double>(gain) * rms(std::move(squares)));

        pml::MultiArray nextHidden = pml::MultiArray::make(hidden.shape(), pml::DataType::float32);
        nextHidden.copyValuesFrom(hidden);
        float* h = nextHidden.dataAs<float>();
        for (std::int64_t i = 0; i < nextHidden.count(); ++i) h[i] += 1.0f;

        test_support::ml::Outputs outputs{
            {probabilityName, test_support::ml::makeFloatArray({1, 1}, {static_cast<float>(probability)})},
            {"new_hidden_state", nextHidden},
            {"new_cell_state", cell.clone()},
        };
        for (const auto& [name, count] : shortened) {
          auto found = outputs.find(name);
          if (found != outputs.end()) found->second = firstValues(found->second.multiArrayValue(), count);
        }
        return outputs;
      });
  test_support::ml::registerModel(registeredName_, program_);
}

SyntheticSileroVad::~SyntheticSileroVad() { test_support::ml::unregisterModel(registeredName_); }

void SyntheticSileroVad::setGain(float gain) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->gain = gain;
}

void SyntheticSileroVad::shortenOutput(const std::string& name, std::int64_t count) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->shortened.insert_or_assign(name, count);
}

pml::Model SyntheticSileroVad::model(pml::ComputeUnits computeUnits) const {
  pml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  return pml::Model::load(
      test_support::ml::writeBundle(bundles_.path(), kestrelvox::ModelNames::VAD::sileroVadFile, registeredName_),
      configuration);
}

fs::path SyntheticSileroVad::install(const fs::path& modelsRoot) const {
  const fs::path folder = modelsRoot / kestrelvox::Repo::vad.folderName();
  test_support::ml::writeBundle(folder, kestrelvox::ModelNames::VAD::sileroVadFile, registeredName_);
  return folder;
}

}  // namespace test_support::vad
