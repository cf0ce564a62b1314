#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_synthesizer.h"

#include <algorithm>
#include <exception>
#include <string>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_model_store.h"
#include "kestrelvox/tts/style_tts2/pipeline/sampler/style_tts2_diffusion_schedule.h"
#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_glue_ops.h"
#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_multi_array.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {

namespace ml = platform::ml;
namespace constants = StyleTTS2Constants;
using Floats = std::vector<float>;

namespace {

std::string count(std::size_t n) { return "count=" + std::to_string(n); }

std::string dimensions(std::initializer_list<std::string> parts) {
  std::string text = "[";
  for (const std::string& part : parts) {
    if (text.size() > 1) text += ", ";
    text += part;
  }
  return text + "]";
}

ml::DictionaryFeatureProvider predict(const ml::Model& model, const ml::DictionaryFeatureProvider& inputs,
                                      const std::string& stage, std::stop_token stop) {
  try {
    return model.prediction(inputs, {}, stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw StyleTTS2Error::inferenceFailed(stage, error.what());
  }
}

// The single output of a stage: the first name of the model's declared outputs.
ml::MultiArray singleOutput(const ml::Model& model, const ml::DictionaryFeatureProvider& outputs,
                            const std::string& stage) {
  const auto& declared = model.description().outputs;
  const ml::MultiArray array = declared.empty() ? ml::MultiArray() : outputs.multiArray(declared.front().name);
  if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return array;
}

// Every output of a stage in ascending name order; exactly `expected` of them.
std::vector<ml::MultiArray> orderedArrays(const ml::Model& model, const ml::DictionaryFeatureProvider& outputs,
                                          const std::string& stage, std::size_t expected) {
  const std::vector<std::string> names = StyleTTS2Synthesizer::orderedOutputs(model);
  if (names.size() != expected) {
    throw StyleTTS2Error::inferenceFailed(
        stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
  }
  std::vector<ml::MultiArray> arrays;
  for (const std::string& name : names) {
    ml::MultiArray array = outputs.multiArray(name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    arrays.push_back(std::move(array));
  }
  return arrays;
}

ml::MultiArray floats(std::span<const float> values, const ml::Shape& shape) {
  return StyleTTS2MultiArray::makeFloat32(values, shape);
}

// An output passed on as an input of `shape`: the same memory when it is
// dense float32 of that many values, a copy of its values otherwise.
ml::MultiArray passedOn(const ml::MultiArray& output, const ml::Shape& shape) {
  std::int64_t count = 1;
  for (const std::int64_t dimension : shape) count *= dimension;
  if (output.dataType() == ml::DataType::float32 && output.isContiguous() && output.count() == count) {
    return ml::MultiArray::view(output, 0, shape, ml::MultiArray::denseStrides(shape));
  }
  return floats(StyleTTS2MultiArray::extractFloats(output), shape);
}

// Values that must split into rows of `rows`; the row length otherwise.
std::int64_t perRow(std::size_t values, std::int64_t rows, const std::string& stage, const std::string& expected) {
  if (rows < 1 || values % static_cast<std::size_t>(rows) != 0) {
    throw StyleTTS2Error::invalidTensorShape(stage, expected, count(values));
  }
  return static_cast<std::int64_t>(values / static_cast<std::size_t>(rows));
}

// The text encoder's features, channel by token.
Floats encodeText(StyleTTS2ModelStore& store, std::span<const std::int32_t> tokenIds, const std::stop_token& stop) {
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  const ml::Model model = store.textEncoder();
  const std::int32_t length = static_cast<std::int32_t>(n);
  const Floats zeros(static_cast<std::size_t>(n), 0.0f);
  const ml::DictionaryFeatureProvider inputs{
      {"tokens", StyleTTS2MultiArray::makeInt32(tokenIds, {1, n})},
      {"input_lengths", StyleTTS2MultiArray::makeInt32(std::span(&length, 1), {1})},
      {"text_mask", floats(zeros, {1, n})},
  };
  return StyleTTS2MultiArray::extractFloats(singleOutput(model, predict(model, inputs, "text_encoder", stop), "text_encoder"));
}

// What the context model makes of the tokens, padded to `paddedT`: the
// duration embedding on the padded axis, and the features of the real
// tokens (channel by token).
struct Context {
  ml::MultiArray bertDur;
  Floats dEn;
  std::int64_t channels = 0;
};

Context readContext(StyleTTS2ModelStore& store, std::span<const std::int32_t> tokenIds, std::int64_t paddedT,
                    const std::stop_token& stop) {
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  Context context;
  const ml::Model model = store.bertModel(n, stop);
  std::vector<std::int32_t> padded(static_cast<std::size_t>(paddedT), 0);
  std::vector<std::int32_t> mask(static_cast<std::size_t>(paddedT), 0);
  std::copy(tokenIds.begin(), tokenIds.end(), padded.begin());
  std::fill(mask.begin(), mask.begin() + n, 1);
  const ml::DictionaryFeatureProvider inputs{
      {"tokens", StyleTTS2MultiArray::makeInt32(padded, {1, paddedT})},
      {"attention_mask", StyleTTS2MultiArray::makeInt32(mask, {1, paddedT})},
  };
  const auto outputs = orderedArrays(model, predict(model, inputs, "bert", stop), "bert", 2);
  context.bertDur = outputs[0];
  const ml::Shape& shape = outputs[1].shape();
  if (shape.size() != 3 || shape[2] != paddedT) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", dimensions({"1", "C", std::to_string(paddedT)}),
                                             ml::formatShape(shape));
  }
  context.channels = shape[1];
  const Floats full = StyleTTS2MultiArray::extractFloats(outputs[1]);
  if (full.size() < static_cast<std::size_t>(context.channels * paddedT)) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", dimensions({"1", "C", std::to_string(paddedT)}),
                                             ml::formatShape(shape));
  }
  context.dEn.resize(static_cast<std::size_t>(context.channels * n));
  for (std::int64_t c = 0; c < context.channels; ++c) {
    std::copy_n(full.begin() + c * paddedT, n, context.dEn.begin() + c * n);
  }
  return context;
}

// The style of the reference recording's mel spectrogram.
Floats referenceStyle(StyleTTS2ModelStore& store, std::span<const float> referenceMel, std::int64_t referenceMelFrames,
                      const std::stop_token& stop) {
  const ml::Model model = store.refEncoder();
  const ml::DictionaryFeatureProvider inputs{{"mel", floats(referenceMel, {1, 1, 80, referenceMelFrames})}};
  Floats refS = StyleTTS2MultiArray::extractFloats(
      singleOutput(model, predict(model, inputs, "ref_encoder", stop), "ref_encoder"));
  if (refS.size() != static_cast<std::size_t>(constants::styleDim)) {
    throw StyleTTS2Error::invalidTensorShape("ref_encoder", "[1, 256]", count(refS.size()));
  }
  return refS;
}

// The diffusion sampler's style for the text, all of its noise drawn up
// front from `noiseSeed`.
Floats sampleStyle(StyleTTS2ModelStore& store, std::int64_t n, const ml::MultiArray& bertDur, std::int64_t paddedT,
                   std::int64_t bertDurChannels, const Floats& refS, std::uint64_t noiseSeed,
                   const std::stop_token& stop) {
  const ml::Model model = store.samplerModel(n, stop);
  StyleTTS2NoiseSource noise(noiseSeed);
  const Floats noiseInit = noise.nextGaussianArray(static_cast<std::size_t>(constants::styleDim));
  const Floats noisesAux =
      noise.nextGaussianArray(static_cast<std::size_t>((constants::diffusionSteps - 1) * constants::styleDim));
  const ml::DictionaryFeatureProvider inputs{
      {"noise_init", floats(noiseInit, {1, 1, constants::styleDim})},
      {"noises_aux", floats(noisesAux, {constants::diffusionSteps - 1, 1, 1, constants::styleDim})},
      {"embedding", passedOn(bertDur, {1, paddedT, bertDurChannels})},
      {"features", floats(refS, {1, static_cast<std::int64_t>(refS.size())})},
  };
  Floats sampled = StyleTTS2MultiArray::extractFloats(
      singleOutput(model, predict(model, inputs, "fused_diffusion_sampler", stop), "fused_diffusion_sampler"));
  if (sampled.size() != static_cast<std::size_t>(constants::styleDim)) {
    throw StyleTTS2Error::invalidTensorShape("fused_diffusion_sampler", "[1, 256]", count(sampled.size()));
  }
  return sampled;
}

// The duration predictor's prosody features (token by channel) and
// duration logits.
struct Prosody {
  Floats d;
  ml::MultiArray logits;
};

Prosody predictDurations(StyleTTS2ModelStore& store, const Context& context, std::int64_t n,
                         const StyleTTS2GlueOps::BlendedStyle& style, const std::stop_token& stop) {
  const auto half = static_cast<std::int64_t>(style.s128.size());
  const ml::Model model = store.durationPredictor();
  const Floats zeros(static_cast<std::size_t>(n), 0.0f);
  const ml::DictionaryFeatureProvider inputs{
      {"d_en", floats(context.dEn, {1, context.channels, n})},
      {"s", floats(style.s128, {1, half})},
      {"text_mask", floats(zeros, {1, n})},
  };
  const auto outputs = orderedArrays(model, predict(model, inputs, "duration_predictor", stop),
                                     "duration_predictor", 2);
  return {StyleTTS2MultiArray::extractFloats(outputs[0]), outputs[1]};
}

// The decoder's sources: pitch, noise and harmonics of the frames.
struct Sources {
  ml::MultiArray f0;
  ml::MultiArray noise;
  ml::MultiArray harmonics;
};

Sources predictSources(StyleTTS2ModelStore& store, const Floats& en, std::int64_t prosodyChannels,
                       std::int64_t frames, const StyleTTS2GlueOps::BlendedStyle& style, const std::stop_token& stop) {
  const auto half = static_cast<std::int64_t>(style.s128.size());
  const ml::Model model = store.fusedF0nHarSource();
  const ml::DictionaryFeatureProvider inputs{
      {"en", floats(en, {1, prosodyChannels, frames})},
      {"s", floats(style.s128, {1, half})},
  };
  const auto outputs = orderedArrays(model, predict(model, inputs, "fused_f0n_har_source", stop),
                                     "fused_f0n_har_source", 3);
  return {outputs[0], outputs[1], outputs[2]};
}

// The audio of the frames: the decoder's front, then its upsampler.
Floats decode(StyleTTS2ModelStore& store, const Floats& asr, std::int64_t textChannels, std::int64_t frames,
              const Sources& sources, const StyleTTS2GlueOps::BlendedStyle& style, const std::stop_token& stop) {
  const auto half = static_cast<std::int64_t>(style.s128.size());
  const std::int64_t decoderFrames = 2 * frames;
  const ml::MultiArray xPre = [&] {
    const ml::Model model = store.decoderPre();
    const ml::DictionaryFeatureProvider inputs{
        {"asr", floats(asr, {1, textChannels, frames})},
        {"f0_pred", passedOn(sources.f0, {1, sources.f0.count()})},
        {"n_pred", passedOn(sources.noise, {1, sources.noise.count()})},
        {"ref", floats(style.ref128, {1, half})},
    };
    return singleOutput(model, predict(model, inputs, "decoder_pre", stop), "decoder_pre");
  }();
  if (xPre.count() != 512 * decoderFrames) {
    throw StyleTTS2Error::invalidTensorShape("decoder_pre", dimensions({"1", "512", std::to_string(decoderFrames)}),
                                             count(static_cast<std::size_t>(xPre.count())));
  }
  const ml::Model model = store.decoderUpsample();
  const ml::DictionaryFeatureProvider inputs{
      {"x_pre", passedOn(xPre, {1, 512, decoderFrames})},
      {"ref", floats(style.ref128, {1, half})},
      {"har_source", passedOn(sources.harmonics, {1, 1, sources.harmonics.count()})},
  };
  return StyleTTS2MultiArray::extractFloats(
      singleOutput(model, predict(model, inputs, "decoder_upsample", stop), "decoder_upsample"));
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(
std::shared_ptr<StyleTTS2ModelStore> store)
    : store_(std::move(store)), logger_("StyleTTS2Synthesizer") {}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const ml::Model& model) {
  std::vector<std::string> names;
  for (const auto& output : model.description().outputs) names.push_back(output.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed, std::stop_token stop) const {
  // Checked before any model runs: no model can make sense of them.
  if (tokenIds.empty()) throw StyleTTS2Error::inferenceFailed("text_encoder", "no token ids");
  constexpr auto melBands = static_cast<std::size_t>(constants::melNMels);
  if (referenceMelFrames < 1 || referenceMel.size() % melBands != 0 ||
      referenceMel.size() / melBands != static_cast<std::size_t>(referenceMelFrames)) {
    throw StyleTTS2Error::invalidTensorShape(
        "ref_encoder", dimensions({"1", "1", "80", std::to_string(referenceMelFrames)}), count(referenceMel.size()));
  }

  const auto n = static_cast<std::int64_t>(tokenIds.size());
  const std::int64_t paddedT =
      n <= constants::defaultBertTokens ? constants::defaultBertTokens : StyleTTS2ModelStore::resolveBucket(n);
  const std::string nText = std::to_string(n);
  StyleTTS2ModelStore& store = *store_;

  const Floats textFeatures = encodeText(store, tokenIds, stop);
  const std::int64_t textChannels = perRow(textFeatures.size(), n, "text_encoder", dimensions({"1", "C", nText}));

  const Context context = readContext(store, tokenIds, paddedT, stop);
  const std::int64_t bertDurChannels = perRow(static_cast<std::size_t>(context.bertDur.count()), paddedT, "bert",
                                              dimensions({"1", std::to_string(paddedT), "C"}));

  const Floats refS = referenceStyle(store, referenceMel, referenceMelFrames, stop);
  const Floats sampled = sampleStyle(store, n, context.bertDur, paddedT, bertDurChannels, refS, noiseSeed, stop);
  const StyleTTS2GlueOps::BlendedStyle style = StyleTTS2GlueOps::blendStyle(sampled, refS, alpha, beta);

  // Durations and the alignment of tokens to frames.
  const Prosody prosody = predictDurations(store, context, n, style, stop);
  const std::int64_t prosodyChannels =
      perRow(prosody.d.size(), n, "duration_predictor", dimensions({"1", nText, "C"}));
  if (prosody.logits.shape().size() == 3 && prosody.logits.shape()[1] != n) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", dimensions({"1", nText, "C"}),
                                             ml::formatShape(prosody.logits.shape()));
  }
  const std::vector<std::int64_t> durations = StyleTTS2GlueOps::roundDurations(prosody.logits);
  const StyleTTS2GlueOps::Alignment alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
  const std::int64_t frames = alignment.totalFrames;
  logger_.info("StyleTTS2 alignment: " + nText + " tokens \u2192 " + std::to_string(frames) + " frames");

  // Prosody and text features expanded to frames, moved by one frame.
  Floats en = StyleTTS2GlueOps::matmulAligned(StyleTTS2GlueOps::transposeLast2D(prosody.d, n, prosodyChannels),
                                              prosodyChannels, n, alignment.matrix, frames);
  Floats asr = StyleTTS2GlueOps::matmulAligned(textFeatures, textChannels, n, alignment.matrix, frames);
  if (constants::applyHifiganAsrShift) {
    en = StyleTTS2GlueOps::hifiganShift(en, prosodyChannels, frames);
    asr = StyleTTS2GlueOps::hifiganShift(asr, textChannels, frames);
  }

  const Sources sources = predictSources(store, en, prosodyChannels, frames, style, stop);
  Floats audio = decode(store, asr, textChannels, frames, sources, style, stop);
  const auto trim = static_cast<std::size_t>(constants::tailTrimSamples);
  if (audio.size() <= trim) return {};
  audio.resize(audio.size() - trim);
  return audio;
}

}  // namespace kestrelvox
