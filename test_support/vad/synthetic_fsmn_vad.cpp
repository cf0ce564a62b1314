#include "test_support/vad/synthetic_fsmn_vad.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"

namespace test_support::vad {

namespace fs = std::filesystem;
namespace pml = platform::ml;

namespace {

constexpr std::int64_t kWidth = 400;
constexpr double kScale = 32768.0;

std::atomic<int> fsmnCounter{0};

pml::MultiArray requiredInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array || array.dataType() != pml::DataType::float32 || !array.isContiguous()) {
    throw pml::MLError(pml::MLError::Code::missingFeature,
                       std::string("Synthetic FSMN: no dense float32 input ") + name);
  }
  return array;
}

pml::ModelDescription preprocessorDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("waveform", {}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("features", {}, pml::DataType::float32));
  return d;
}

pml::ModelDescription scorerDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("feats", {}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("scores", {}, pml::DataType::float32));
  return d;
}

test_support::ml::Outputs runPreprocessor(SyntheticFsmnVad::Knobs& knobs, const pml::FeatureProvider& inputs) {
  const pml::MultiArray waveform = requiredInput(inputs, "waveform");
  float gain = 1.0f;
  std::int64_t hop = 160;
  std::optional<std::int64_t> limit;
  {
    std::lock_guard lock(knobs.mutex);
    gain = knobs.gain;
    hop = knobs.hop;
    limit = knobs.frames;
  }
  const std::int64_t samples = waveform.count();
  std::int64_t frames = samples / hop;
  if (limit) frames = std::min(frames, *limit);
  pml::MultiArray features = pml::MultiArray::make({1, frames, kWidth}, pml::DataType::float32);
  const float* wave = waveform.dataAs<const float>();
  float* out = features.dataAs<float>();
  for (std::int64_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::int64_t s = f * hop; s < (f + 1) * hop; ++s) sum += std::fabs(static_cast<double>(wave[s]) / kScale);
    const auto value = static_cast<float>(std::min(1.0, gain * (sum / static_cast<double>(hop))));
    std::fill(out + f * kWidth, out + (f + 1) * kWidth, value);
  }
  return {{"features", features}};
}

test_support::ml::Outputs runScorer(SyntheticFsmnVad::Knobs& knobs, const pml::FeatureProvider& inputs) {
  const pml::MultiArray feats = requiredInput(inputs, "feats");
  if (feats.shape().size() != 3 || feats.shape()[2] != kWidth) {
    throw pml::MLError(pml::MLError::Code::featureType,
                       "Synthetic FSMN: feats of shape " + pml::formatShape(feats.shape()));
  }
  std::int64_t frames = feats.shape()[1];
  {
    std::lock_guard lock(knobs.mutex);
    if (knobs.scoredFrames) frames = std::min(frames, *knobs.scoredFrames);
  }
  pml::MultiArray scores = pml::MultiArray::make({1, frames, 2}, pml::DataType::float32);
  const float* in = feats.dataAs<const float>();
  float* out = scores.dataAs<float>();
  for (std::int64_t i = 0; i < frames; ++i) {
    const float value = in[i * kWidth];
    if (in[i * kWidth + kWidth - 1] != value) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic FSMN: frame values disagree");
    }
    out[2 * i] = 1.0f - value;
    out[2 * i + 1] = value;
  }
  return {{"scores", scores}};
}

}  // namespace

std::vector<float> constantHops(const std::vector<std::pair<float, std::size_t>>& runs) {
  std::vector<float> samples;
  for (const auto& [value, hops] : runs) samples.insert(samples.end(), hops * 160, value);
  return samples;
}

SyntheticFsmnVad::SyntheticFsmnVad() : prefix_("synthetic-fsmn-vad-" + std::to_string(++fsmnCounter) + "-") {
  preprocessor_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      preprocessorDescription(),
      [knobs = knobs_](const pml::FeatureProvider& in, auto&) { return runPreprocessor(*knobs, in); });
  scorer_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      scorerDescription(), [knobs = knobs_](const pml::FeatureProvider& in, auto&) { return runScorer(*knobs, in); });
  // Chunks are large; tests that need values read them from the inputs.
  preprocessor_->setRecordValues(false);
  scorer_->setRecordValues(false);
  test_support::ml::registerModel(prefix_ + "preprocessor", preprocessor_);
  test_support::ml::registerModel(prefix_ + "scorer", scorer_);
}

SyntheticFsmnVad::~SyntheticFsmnVad() {
  test_support::ml::unregisterModel(prefix_ + "preprocessor");
  test_support::ml::unregisterModel(prefix_ + "scorer");
}

void SyntheticFsmnVad::setGain(float gain) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->gain = gain;
}

void SyntheticFsmnVad::setHop(std::int64_t hop) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->hop = std::max<std::int64_t>(1, hop);
}

void SyntheticFsmnVad::limitFrames(std::optional<std::int64_t> frames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->frames = frames;
}

void SyntheticFsmnVad::limitScoredFrames(std::optional<std::int64_t> frames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->scoredFrames = frames;
}

kestrelvox::FsmnVadModels SyntheticFsmnVad::models() const {
  pml::ModelConfiguration cpu;
  cpu.computeUnits = pml::ComputeUnits::cpuOnly;
  pml::ModelConfiguration neural;
  neural.computeUnits = pml::ComputeUnits::cpuAndNeuralEngine;
  return {
      pml::Model::load(test_support::ml::writeBundle(bundles_.path(), kestrelvox::ModelNames::FsmnVad::preprocessorFile,
                                                     prefix_ + "preprocessor"),
                       cpu),
      pml::Model::load(test_support::ml::writeBundle(bundles_.path(), kestrelvox::ModelNames::FsmnVad::scorerFile,
                                                     prefix_ + "scorer"),
                       neural)};
}

fs::path SyntheticFsmnVad::install(const fs::path& modelsRoot) const {
  const fs::path folder = modelsRoot / kestrelvox::Repo::fsmnVad.folderName();
  test_support::ml::writeBundle(folder, kestrelvox::ModelNames::FsmnVad::preprocessorFile, prefix_ + "preprocessor");
  test_support::ml::writeBundle(folder, kestrelvox::ModelNames::FsmnVad::scorerFile, prefix_ + "scorer");
  return folder;
}

}  // namespace test_support::vad
