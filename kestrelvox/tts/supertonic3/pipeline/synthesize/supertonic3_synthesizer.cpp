#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_model_store.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"
#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_latent_sampler.h"
#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_multi_array.h"
#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr float minimumDuration = 0.05f;

ml::MultiArray floats(std::span<const float> values, const ml::Shape& shape) {
  try {
    return Supertonic3MultiArray::makeFloat32(values, shape);
  } catch (const Supertonic3Error& error) {
    throw Supertonic3Error::invalidTensorShape("tensor", ml::formatShape(shape),
                                               "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
  }
}

ml::MultiArray ints(std::span<const std::int32_t> values, const ml::Shape& shape) {
  try {
    return Supertonic3MultiArray::makeInt32(values, shape);
  } catch (const Supertonic3Error& error) {
    throw Supertonic3Error::invalidTensorShape("tensor", ml::formatShape(shape),
                                               "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
  }
}

ml::DictionaryFeatureProvider predict(const std::string& stage, const ml::Model& model,
                                      const ml::DictionaryFeatureProvider& inputs, std::stop_token stop) {
  try {
    return model.prediction(inputs, {}, stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw Supertonic3Error::inferenceFailed(stage, error.what());
  }
}

ml::MultiArray output(const ml::DictionaryFeatureProvider& outputs, const char* name, const std::string& stage) {
  ml::MultiArray array = outputs.multiArray(name);
  if (!array) throw Supertonic3Error::inferenceFailed(stage, std::string("missing '") + name + "' output");
  return array;
}

// [1] followed by the style's dims without their first entry.
ml::Shape styleShape(const std::vector<std::int64_t>& dims) {
  ml::Shape shape{1};
  if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
  return shape;
}

// The denoised latent as the next step's input, copied only when it is not
// already a float32 array of that shape.
ml::MultiArray reshape(const ml::MultiArray& array, const ml::Shape& shape) {
  std::int64_t product = 1;
  for (const std::int64_t d : shape) product *= d;
  if (array.count() != product) {
    throw Supertonic3Error::invalidTensorShape("vector_estimator", ml::formatShape(shape),
                                               "count=" + std::to_string(array.count()));
  }
  if (array.shape() == shape && array.dataType() == ml::DataType::float32) return array;
  return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(array), shape);
}

std::string secondsText(float seconds) { return formatFloat(seconds); }

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               std::shared_ptr<const Supertonic3UnicodeProcessor> processor)
    : logger_("Supertonic3Synthesizer"), store_(std::move(store)), processor_(std::move(processor)) {}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(std::string_view text, std::string_view language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed, std::stop_token stop) const {
  if (totalSteps < 0) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "totalSteps must not be negative (got " + std::to_string(totalSteps) + ")");
  }
  const auto encoded = processor_->encode({std::string(text)}, {std::string(language)});
  constexpr std::int64_t t = Supertonic3Constants::textTFixed;
  std::vector<std::int32_t> ids(encoded.ids[0].size());
  std::transform(encoded.ids[0].begin(), encoded.ids[0].end(), ids.begin(), [](std::int64_t id) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  });
  const ml::MultiArray textIds = ints(ids, {1, t});
  const ml::MultiArray textMask = floats(encoded.mask[0], {1, 1, t});
  const ml::MultiArray styleTtl = floats(style.ttlValues, styleShape(style.ttlDims));
  const ml::MultiArray styleDp = floats(style.dpValues, styleShape(style.dpDims));

  // Durations, scaled by the speed and kept at 50 ms or more.
  std::vector<float> durations;
  {
    const ml::Model model = store_->durationPredictor();
    const auto outputs = predict("duration_predictor", model,
                                 {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}}, stop);
    durations = Supertonic3MultiArray::extractFloats(output(outputs, "duration", "duration_predictor"));
  }
  const float divisor = speed <= minimumDuration ? minimumDuration : speed;
  for (float& duration : durations) {
    const float scaled = duration / divisor;
    duration = std::isnan(scaled) ? minimumDuration : std::max(scaled, minimumDuration);
  }

  const ml::MultiArray textEmb = [&] {
    const ml::Model model = store_->textEncoder();
    const auto outputs = predict("text_encoder", model,
                                 {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}}, stop);
    return output(outputs, "text_emb", "text_encoder");
  }();

  const Supertonic3Config config = store_->config();
  const auto sampleRate = static_cast<float>(config.ae.sampleRate);
  for (const float duration : durations) {
    const float count = duration * sampleRate;
    if (!std::isfinite(duration)) {
      throw Supertonic3Error::inferenceFailed("duration_predictor",
                                              "predicted duration is not finite (" + secondsText(duration) + ")");
    }
    if (!(count < 2147483648.0f)) {
      throw Supertonic3Error::inferenceFailed(
          "duration_predictor", "predicted duration of " + secondsText(duration) + " s is too long for a sample count");
    }
  }
  const auto noise = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate,
                                                                 config.ae.baseChunkSize,
                                                                 config.ttl.chunkCompressFactor, config.ttl.latentDim);
  const std::int64_t bsz = noise.dims.bsz;
  const std::int64_t c = noise.dims.channels;
  const std::int64_t l = noise.dims.length;
  const auto estimator = store_->vectorEstimator(l, stop);
  const std::int64_t p = estimator.paddedLength;

  // Padded once before the first step and cropped once after the last.
  std::vector<float> start = noise.noisyLatent;
  std::vector<float> mask = noise.latentMask;
  if (p > l) {
    start.assign(static_cast<std::size_t>(c * p), 0.0f);
    for (std::int64_t channel = 0; channel < c; ++channel) {
      std::copy_n(noise.noisyLatent.begin() + channel * l, l, start.begin() + channel * p);
    }
    mask.resize(static_cast<std::size_t>(p), 0.0f);
  }
  ml::MultiArray latent = floats(start, {bsz, c, p});
  const ml::MultiArray latentMask = floats(mask, {bsz, 1, p});
  const float total = static_cast<float>(totalSteps);
  const ml::MultiArray totalStep = floats(std::span(&total, 1), {1});
  for (int step = 0; step < totalSteps; ++step) {
    const float current = static_cast<float>(step);
    const auto outputs = predict("vector_estimator", estimator.model,
                                 {{"noisy_latent", latent},
                                  {"text_emb", textEmb},
                                  {"style_ttl", styleTtl},
                                  {"latent_mask", latentMask},
                                  {"text_mask", textMask},
                                  {"current_step", floats(std::span(&current, 1), {1})},
                                  {"total_step", totalStep}},
                                 stop);
    latent = reshape(output(outputs, "denoised_latent", "vector_estimator"), {bsz, c, p});
  }
  if (p > l) {
    const std::vector<float> values = Supertonic3MultiArray::extractFloats(latent);
    std::vector<float> cropped(static_cast<std::size_t>(c * l));
    for (std::int64_t channel = 0; channel < c; ++channel) {
      std::copy_n(values.begin() + channel * p, l, cropped.begin() + channel * l);
    }
    latent = floats(cropped, {bsz, c, l});
  }

  Result result;
  {
    const ml::Model model = store_->vocoder();
    const auto outputs = predict("vocoder", model, {{"latent", latent}}, stop);
    result.samples = Supertonic3MultiArray::extractFloats(output(outputs, "wav", "vocoder"));
  }
  result.duration = durations.empty() ? 0.0f : durations.front();
  const auto wanted = static_cast<std::int64_t>(result.duration * sampleRate);
  const std::int64_t kept = std::min(static_cast<std::int64_t>(result.samples.size()), wanted);
  if (kept >= 1) result.samples.resize(static_cast<std::size_t>(kept));
  return result;
}

}  // namespace kestrelvox
