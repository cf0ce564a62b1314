#include "test_support/offline_asr/coded_audio.h"

#include <cmath>
#include <string>

#include "platform/ml/ml_error.h"
#include "test_support/audio/frame_codes.h"

namespace test_support::offline_asr {

namespace pml = platform::ml;

std::vector<float> codedAudio(const std::vector<int>& codes, std::size_t totalSamples) {
  return test_support::audio::audioForFrameCodes(codes, totalSamples, kSamplesPerFeatureFrame);
}

pml::MultiArray requiredInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic model: no input ") + name);
  return array;
}

pml::MultiArray codedFeatures(const pml::FeatureProvider& inputs, std::int64_t frames) {
  const pml::MultiArray waveform = requiredInput(inputs, "waveform");
  const std::int64_t samples = waveform.count();
  if (frames < 0) frames = samples / static_cast<std::int64_t>(kSamplesPerFeatureFrame);
  pml::MultiArray features = pml::MultiArray::make({1, frames, kFeatureWidth}, pml::DataType::float32);
  float* out = features.dataAs<float>();
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t at = f * static_cast<std::int64_t>(kSamplesPerFeatureFrame);
    const int code = at < samples ? test_support::audio::frameCodeOf(waveform.value(at) / 32768.0) : 0;
    std::fill(out + f * kFeatureWidth, out + (f + 1) * kFeatureWidth, static_cast<float>(code));
  }
  return features;
}

std::vector<int> codesOfFrames(const pml::MultiArray& input, std::int64_t frames) {
  const pml::Shape& shape = input.shape();
  if (shape.size() != 3 || shape[1] < frames) {
    throw pml::MLError(pml::MLError::Code::featureType, "Synthetic model: input of shape " + pml::formatShape(shape));
  }
  std::vector<int> codes;
  codes.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    const double first = input.value({0, f, 0});
    if (input.value({0, f, shape[2] - 1}) != first) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic model: frame values disagree");
    }
    codes.push_back(static_cast<int>(std::lround(first)));
  }
  return codes;
}

}  // namespace test_support::offline_asr
