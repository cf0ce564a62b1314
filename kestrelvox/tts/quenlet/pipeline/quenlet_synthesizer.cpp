#include "kestrelvox/tts/quenlet/pipeline/quenlet_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "kestrelvox/download/quenlet_constants.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/quenlet/assets/quenlet_model_store.h"
#include "kestrelvox/tts/quenlet/pipeline/quenlet_noise_source.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "kestrelvox/tts/shared/tts_arrays.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;
using Constants = QuenletConstants;

namespace {

ml::DictionaryFeatureProvider predict(const ml::Model& model, const ml::DictionaryFeatureProvider& inputs,
                                      std::stop_token stop) {
  try {
    return model.prediction(inputs, {}, stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw QuenletError::predictionFailed(error.what());
  }
}

// The named output's values in logical order, at least `minimum` of them:
// read in place when the array is dense float32, else converted once.
class OutputFloats {
 public:
  OutputFloats(const ml::DictionaryFeatureProvider& outputs, const std::string& name, std::size_t minimum = 0)
      : array_(outputs.multiArray(name)) {
    if (!array_) throw QuenletError::predictionFailed("missing output '" + name + "'");
    if (array_.dataType() == ml::DataType::int32) {
      throw QuenletError::predictionFailed("unsupported dtype for '" + name + "'");
    }
    if (array_.dataType() == ml::DataType::float32 && array_.isContiguous()) {
      data_ = array_.dataAs<const float>();
      size_ = static_cast<std::size_t>(array_.count());
    } else {
      converted_ = array_.toFloatVector();
      data_ = converted_.data();
      size_ = converted_.size();
    }
    if (size_ < minimum) {
      throw QuenletError::predictionFailed("output '" + name + "' holds " + std::to_string(size_) +
                                           " values, expected at least " + std::to_string(minimum));
    }
  }

  float operator[](std::size_t i) const { return data_[i]; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  ml::MultiArray array_;
  std::vector<float> converted_;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

// Fades both ends over up to 5 ms (half the audio when shorter), then clamps
// to [-1, 1] with a NaN as -1.
void finish(std::vector<float>& audio) {
  const std::size_t length = audio.size();
  if (length >= 2) {
    const std::size_t fade = std::min<std::size_t>(length / 2, Constants::edgeFadeSamples);
    for (std::size_t j = 0; j < fade; ++j) {
      const float weight = static_cast<float>(j) / static_cast<float>(fade);
      audio[j] *= weight;
      audio[length - 1 - j] *= weight;
    }
  }
  for (float& sample : audio) sample = std::isnan(sample) ? -1.0f : std::clamp(sample, -1.0f, 1.0f);
}

}  // namespace

QuenletSynthesizer::QuenletSynthesizer(std::shared_ptr<QuenletModelStore> store, QuenletVariant variant)
    : store_(std::move(store)), variant_(variant) {}

std::vector<float> QuenletSynthesizer::synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed, std::stop_token stop) const {
  constexpr std::int64_t width = Constants::encoderTokens;
  const auto n = static_cast<std::int64_t>(tokens.size());
  if (n < 1 || n > width) {
    throw QuenletError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                              std::to_string(width) + ")");
  }
  const std::int64_t channels = Constants::interChannels(variant_);
  const auto priorValues = static_cast<std::size_t>(channels * width);

  // Encoder: prior statistics and log durations per token.
  std::vector<std::int32_t> ids(static_cast<std::size_t>(width), 0);
  std::vector<float> mask(static_cast<std::size_t>(width), 0.0f);
  std::copy(tokens.begin(), tokens.end(), ids.begin());
  std::fill_n(mask.begin(), n, 1.0f);
  const ml::Model encoder = store_->encoder();
  const ml::DictionaryFeatureProvider encoded =
      predict(encoder,
              ml::DictionaryFeatureProvider{{"tokens", TtsArrays::makeInt32({1, width}, ids)},
                                            {"x_mask", TtsArrays::makeFloat32({1, 1, width}, mask)}},
              stop);
  const OutputFloats means(encoded, "m_p", priorValues);
  const OutputFloats logStds(encoded, "logs_p", priorValues);
  const OutputFloats logDurations(encoded, "logw", static_cast<std::size_t>(n));

  // Frame counts. Each is capped just above the largest bucket before it
  // becomes an integer, so a huge duration reports an overflow instead of
  // converting a float the integer cannot hold.
  const float lengthScale = 1.0f / speed;
  std::vector<std::int64_t> durations(static_cast<std::size_t>(n));
  std::int64_t totalFrames = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const float scaled = lengthScale * std::exp(logDurations[static_cast<std::size_t>(i)]);
    if (!std::isfinite(scaled)) throw QuenletError::inputProcessingFailed("predicted duration is not finite");
    const float frames = std::min(std::ceil(scaled), static_cast<float>(Constants::maxFrames + 1));
    const std::int64_t count = frames > 0 ? static_cast<std::int64_t>(frames) : 0;
    durations[static_cast<std::size_t>(i)] = count;
    totalFrames += count;
  }
  if (totalFrames < 1) throw QuenletError::inputProcessingFailed("predicted zero total duration");
  if (totalFrames > Constants::maxFrames) throw QuenletError::durationOverflow(totalFrames, Constants::maxFrames);

  const QuenletModelStore::BucketModel synthesizer = store_->synthesizer(totalFrames, stop);
  const std::int64_t bucket = synthesizer.bucket;

  // The prior sampled frame by frame, channel by channel, in the generator's
  // order; frames from totalFrames on stay zero.
  const ml::MultiArray latent = ml::MultiArray::make({1, channels, bucket}, ml::DataType::float32);
  const ml::MultiArray frameMask = ml::MultiArray::make({1, 1, bucket}, ml::DataType::float32);
  std::fill_n(frameMask.dataAs<float>(), totalFrames, 1.0f);
  {
    float* z = latent.dataAs<float>();
    QuenletNoiseSource noise(noiseSeed);
    std::vector<float> tokenMeans(static_cast<std::size_t>(channels));
    std::vector<float> tokenStds(static_cast<std::size_t>(channels));
    std::int64_t frame = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t count = durations[static_cast<std::size_t>(i)];
      if (count == 0) continue;
      for (std::int64_t c = 0; c < channels; ++c) {
        const auto at = static_cast<std::size_t>(c * width + i);
        tokenMeans[static_cast<std::size_t>(c)] = means[at];
        tokenStds[static_cast<std::size_t>(c)] = std::exp(logStds[at]);
      }
      for (std::int64_t k = 0; k < count; ++k, ++frame) {
        float* column = z + frame;
        for (std::int64_t c = 0; c < channels; ++c) {
          const float g = noise.nextGaussian();
          column[c * bucket] =
              tokenMeans[static_cast<std::size_t>(c)] + noiseScale * (g * tokenStds[static_cast<std::size_t>(c)]);
        }
      }
    }
  }

  const OutputFloats generated(
      predict(synthesizer.model, ml::DictionaryFeatureProvider{{"z_p", latent}, {"y_mask", frameMask}}, stop),
      "audio");
  // Longer audio is cut to the predicted frames; shorter keeps its length.
  const std::size_t length =
      std::min(generated.size(), static_cast<std::size_t>(totalFrames * Constants::hopLength));
  std::vector<float> audio(generated.data(), generated.data() + length);
  finish(audio);
  return audio;
}

}  // namespace kestrelvox
