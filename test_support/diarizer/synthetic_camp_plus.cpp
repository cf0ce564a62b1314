#include "test_support/diarizer/synthetic_camp_plus.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "platform/ml/ml_error.h"
#include "test_support/diarizer/tone_embedding.h"

namespace test_support::diarizer {

namespace pml = platform::ml;
namespace fs = std::filesystem;

namespace {

std::atomic<int> instanceCounter{0};

pml::MultiArray input(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic CAM++: no input ") + name);
  return array;
}

pml::ModelDescription frontEndDescription() {
  pml::ShapeConstraint anyLength;
  anyLength.type = pml::ShapeConstraint::Type::range;
  anyLength.sizeRangeForDimension = {{1, 1}, {0, -1}};
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("waveform", {1, 16000}, pml::DataType::float32, anyLength));
  d.outputs.push_back(pml::FeatureDescription::array("features", {1, 2}, pml::DataType::float32));
  return d;
}

pml::ModelDescription networkDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("feats", {1, 2}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array("embedding", {1, 192}, pml::DataType::float32));
  return d;
}

}  // namespace

SyntheticCampPlus::SyntheticCampPlus() {
  const int instance = ++instanceCounter;
  frontEndName_ = "synthetic-campplus-frontend-" + std::to_string(instance);
  networkName_ = "synthetic-campplus-network-" + std::to_string(instance);
  frontEnd_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      frontEndDescription(), [](const pml::FeatureProvider& inputs, test_support::ml::CallContext&) {
        const std::vector<float> waveform = input(inputs, "waveform").toFloatVector();
        float peak = 0;
        for (const float sample : waveform) peak = std::max(peak, std::fabs(sample));
        const auto frequency = static_cast<float>(toneFrequency(waveform));
        return test_support::ml::Outputs{{"features", test_support::ml::makeFloatArray({1, 2}, {frequency, peak})}};
      });
  auto knobs = knobs_;
  network_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      networkDescription(), [knobs](const pml::FeatureProvider& inputs, test_support::ml::CallContext&) {
        std::optional<std::vector<float>> scripted;
        {
          std::lock_guard lock(knobs->mutex);
          scripted = knobs->embedding;
        }
        std::vector<float> values;
        if (scripted) {
          values = std::move(*scripted);
        } else {
          values = toneEmbedding(input(inputs, "feats").value(0));
          for (float& value : values) value *= 3.0f;
        }
        const auto count = static_cast<std::int64_t>(values.size());
        return test_support::ml::Outputs{{"embedding", test_support::ml::makeFloatArray({1, count}, values)}};
      });
  test_support::ml::registerModel(frontEndName_, frontEnd_);
  test_support::ml::registerModel(networkName_, network_);
}

SyntheticCampPlus::~SyntheticCampPlus() {
  test_support::ml::unregisterModel(frontEndName_);
  test_support::ml::unregisterModel(networkName_);
}

void SyntheticCampPlus::setEmbedding(std::optional<std::vector<float>> values) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->embedding = std::move(values);
}

fs::path SyntheticCampPlus::install(const fs::path& folder) const {
  test_support::ml::writeBundle(folder, "CamPlusPreprocessor.mlmodelc", frontEndName_);
  test_support::ml::writeBundle(folder, "CamPlusPlus.mlmodelc", networkName_);
  return folder;
}

}  // namespace test_support::diarizer
