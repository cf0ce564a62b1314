#include "kestrelvox/diarizer/camp_plus_embedder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr float kWaveformScale = 32768.0f;
constexpr double kNormFloor = 1e-9;

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
  return CampPlusEmbedder(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
  return embed(std::span<const float>(samples));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const ml::MultiArray waveform = scaledWaveform(audio, kWaveformScale);

  const ml::DictionaryFeatureProvider frontEnd =
      models_.preprocessor.prediction(ml::DictionaryFeatureProvider{{"waveform", waveform}});
  const ml::MultiArray features =
      requiredOutput(frontEnd, "features", processingFailure("CAM++ preprocessor produced no `features`"));
  const ml::DictionaryFeatureProvider network =
      models_.model.prediction(ml::DictionaryFeatureProvider{{"feats", features}});
  const ml::MultiArray embedding =
      requiredOutput(network, "embedding", processingFailure("CAM++ produced no `embedding`"));

  // Any element type and layout, read in logical order as floats.
  std::vector<float> values = embedding.toFloatVector();
  if (values.empty()) return values;
  // Normalised, a NaN would spread to every value of the embedding.
  requireFiniteOutput(std::span<const float>(values), "CAM++ model output embedding", ASRError::processingFailed);
  double sumOfSquares = 0;
  for (const float value : values) sumOfSquares += static_cast<double>(value) * value;
  const double norm = std::max(std::sqrt(sumOfSquares), kNormFloor);
  for (float& value : values) value = static_cast<float>(value / norm);
  return values;
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty()) return 0;
  const std::size_t common = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < common; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace kestrelvox
