#include "kestrelvox/tts/lux_tts/lux_tts_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/lux_tts/lux_tts_constants.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_mel_extractor.h"
#include "kestrelvox/tts/lux_tts/lux_tts_model_store.h"
#include "kestrelvox/tts/lux_tts/lux_tts_solver.h"
#include "kestrelvox/tts/shared/seeded_gaussian_source.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;
namespace dsp = platform::dsp;
namespace constants = LuxTtsConstants;

namespace {

constexpr std::int64_t kMaxTokens = constants::maxTokens;
constexpr std::int64_t kMaxFrames = constants::maxFrames;
constexpr std::int64_t kDim = constants::featDim;
constexpr std::int64_t kMaxPromptSamples = 120000;  // maxPromptSeconds at melSampleRate

// A zeroed model array; an allocation failure is an inference failure.
ml::MultiArray makeArray(const ml::Shape& shape, ml::DataType type) {
  try {
    return ml::MultiArray::make(shape, type);  // zero-filled
  } catch (const std::exception& error) {
    throw LuxTtsError::inferenceFailed("allocation", error.what());
  }
}

ml::DictionaryFeatureProvider predict(const std::string& stage, const ml::Model& model,
                                      const ml::DictionaryFeatureProvider& inputs, std::stop_token stop) {
  try {
    return model.prediction(inputs, {}, stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw LuxTtsError::inferenceFailed(stage, error.what());
  }
}

std::string formatList(const std::vector<std::int64_t>& values) { return ml::formatShape(values); }

// The prompt as the decoder hears it: at most kMaxPromptSamples, a quiet
// one raised to the target loudness (its speech lowered back at the end).
struct Prompt {
  std::vector<float> samples;
  float rms = 0;
  bool raised = false;
};

Prompt loudPrompt(std::span<const float> promptAudio24k) {
  Prompt prompt;
  prompt.samples.assign(promptAudio24k.begin(),
                        promptAudio24k.begin() +
                            std::min<std::int64_t>(static_cast<std::int64_t>(promptAudio24k.size()), kMaxPromptSamples));
  const float meanSquare =
      dsp::sumOfSquares(prompt.samples.data(), prompt.samples.size()) / static_cast<float>(prompt.samples.size());
  if (!(meanSquare > 0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
  prompt.rms = std::sqrt(meanSquare);
  prompt.raised = prompt.rms < constants::targetRms;
  if (prompt.raised) {
    dsp::scale(prompt.samples.data(), constants::targetRms / prompt.rms, prompt.samples.data(), prompt.samples.size());
  }
  return prompt;
}

// The feature grid of one call: P prompt frames, G generated ones (F in
// all) and the vocoder bucket that holds G; a call that does not fit is
// refused before any model runs.
struct FramePlan {
  std::int64_t promptFrames = 0;
  std::int64_t generatedFrames = 0;
  std::int64_t bucket = 0;
  std::int64_t features() const { return promptFrames + generatedFrames; }
};

FramePlan planFrames(std::int64_t p, std::int64_t np, std::int64_t nt, float speed) {
  // The estimate is compared in floating point, so no speed can overflow an
  // integer conversion.
  const double estimate = LuxTtsSolver::generatedFrames(p, np, nt, static_cast<double>(speed));
  if (static_cast<double>(p) + estimate > static_cast<double>(kMaxFrames)) {
    const double total = static_cast<double>(p) + estimate;
    const std::string length = total < 9.0e15 ? std::to_string(static_cast<std::int64_t>(total)) : formatDouble(total);
    throw LuxTtsError::inputTooLong("features length " + length + " > " + std::to_string(kMaxFrames) +
                                    " frames (shorter text or shorter prompt required)");
  }
  const auto g = static_cast<std::int64_t>(estimate);
  if (g < 2) {
    throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(g) +
                                       " generated frames \u2014 text too short");
  }
  const auto bucketFound = std::find_if(constants::vocoderBuckets.begin(), constants::vocoderBuckets.end(),
                                        [g](int bucket) { return bucket >= g; });
  if (bucketFound == constants::vocoderBuckets.end()) {
    throw LuxTtsError::inputTooLong("generated frames " + std::to_string(g) + " exceed the largest vocoder bucket (" +
                                    std::to_string(constants::vocoderBuckets.back()) + ")");
  }
  return {p, g, *bucketFound};
}

// The decoder's conditions over the fixed grid: the tokens' embeddings
// spread over all F frames, the prompt's own features on its P frames, and
// the mask of the frames past F.
struct Conditions {
  ml::MultiArray text;
  ml::MultiArray speech;
  ml::MultiArray frameMask;
};

Conditions conditionsOf(const std::vector<float>& embeddings, std::int64_t n, const FramePlan& plan,
                        const LuxTtsMelExtractor::Features& features) {
  const std::int64_t f = plan.features();
  Conditions conditions{makeArray({1, kMaxFrames, kDim}, ml::DataType::float32),
                        makeArray({1, kMaxFrames, kDim}, ml::DataType::float32),
                        makeArray({1, kMaxFrames}, ml::DataType::float32)};
  const std::vector<std::int32_t> index = LuxTtsSolver::tokensIndex(n, f);
  for (std::int64_t frame = 0; frame < f; ++frame) {
    dsp::copy(embeddings.data() + index[static_cast<std::size_t>(frame)] * kDim,
              conditions.text.dataAs<float>() + frame * kDim, kDim);
  }
  dsp::scale(features.values.data(), constants::featScale, conditions.speech.dataAs<float>(),
             static_cast<std::size_t>(plan.promptFrames * kDim));
  dsp::fill(conditions.frameMask.dataAs<float>() + f, static_cast<std::size_t>(kMaxFrames - f), 1.0f);
  return conditions;
}

// The vocoder's input: the generated frames only, mel band first, back on
// the log-mel scale; frames past G are silence (the log of the mel floor).
ml::MultiArray vocoderMel(const std::vector<float>& state, const FramePlan& plan) {
  const std::int64_t p = plan.promptFrames;
  const std::int64_t g = plan.generatedFrames;
  const std::int64_t bucket = plan.bucket;
  const ml::MultiArray mel = makeArray({1, kDim, bucket}, ml::DataType::float32);
  float* out = mel.dataAs<float>();
  const float silence = std::log(constants::logMelFloor);
  const float inverseScale = 1.0f / constants::featScale;
  for (std::int64_t c = 0; c < kDim; ++c) {
    float* row = out + c * bucket;
    for (std::int64_t j = 0; j < g; ++j) row[j] = inverseScale * state[static_cast<std::size_t>((p + j) * kDim + c)];
    dsp::fill(row + g, static_cast<std::size_t>(bucket - g), silence);
  }
  return mel;
}

// The text encoder's embeddings of the prompt's and the text's tokens.
std::vector<float> embed(LuxTtsModelStore& store, std::span<const std::int32_t> promptTokenIds,
                         std::span<const std::int32_t> textTokenIds, const std::stop_token& stop) {
  // One embedding per token position, row n the pad slot.
  const auto np = static_cast<std::int64_t>(promptTokenIds.size());
  const std::int64_t n = np + static_cast<std::int64_t>(textTokenIds.size());
  std::vector<float> embeddings(static_cast<std::size_t>((n + 1) * kDim));
  const ml::MultiArray tokens = makeArray({1, kMaxTokens}, ml::DataType::int32);
  const ml::MultiArray mask = makeArray({1, kMaxTokens}, ml::DataType::float32);
  std::copy(promptTokenIds.begin(), promptTokenIds.end(), tokens.dataAs<std::int32_t>());
  std::copy(textTokenIds.begin(), textTokenIds.end(), tokens.dataAs<std::int32_t>() + np);
  dsp::fill(mask.dataAs<float>() + n, static_cast<std::size_t>(kMaxTokens - n), 1.0f);
  const ml::Model encoder = store.textEncoder();
  const ml::DictionaryFeatureProvider outputs =
      predict("TextEncoder", encoder, {{"tokens", tokens}, {"padding_mask", mask}}, stop);
  const ml::MultiArray embeds = outputs.multiArray("token_embeds");
  if (!embeds) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
  LuxTtsSynthesizer::copyRows(embeds, embeddings.data(), n + 1, kDim, "TextEncoder");
  return embeddings;
}

// The features of all F frames, from seeded noise.
std::vector<float> generate(LuxTtsModelStore& store, const Conditions& conditions, const FramePlan& plan,
                            std::uint64_t seed, const std::stop_token& stop) {
  // Four flow-matching steps from seeded noise.
  const std::int64_t f = plan.features();
  const auto values = static_cast<std::size_t>(f * kDim);
  SeededGaussianSource noise(seed);
  std::vector<float> state = noise.nextGaussianArray(values);
  const ml::MultiArray guidance = makeArray({1}, ml::DataType::float32);
  guidance.dataAs<float>()[0] = constants::guidanceScale;
  const ml::MultiArray x = makeArray({1, kMaxFrames, kDim}, ml::DataType::float32);
  const ml::MultiArray t = makeArray({1}, ml::DataType::float32);
  const ml::DictionaryFeatureProvider decoderInputs{
      {"t", t},
      {"x", x},
      {"text_condition", conditions.text},
      {"speech_condition", conditions.speech},
      {"guidance_scale", guidance},
      {"padding_mask", conditions.frameMask},
  };
  const std::vector<double> times = LuxTtsSolver::timeSteps(constants::numSteps, constants::tShift);
  std::vector<float> velocity(values), x1(values), x0(values);
  const ml::Model decoder = store.fmDecoder();
  for (int step = 1; step <= constants::numSteps; ++step) {
    const auto tCur = static_cast<float>(times[static_cast<std::size_t>(step) - 1]);
    const auto tNext = static_cast<float>(times[static_cast<std::size_t>(step)]);
    const std::string stage = "FmDecoder step " + std::to_string(step - 1);
    t.dataAs<float>()[0] = tCur;
    dsp::copy(state.data(), x.dataAs<float>(), values);
    const ml::DictionaryFeatureProvider outputs = predict(stage, decoder, decoderInputs, stop);
    const ml::MultiArray v = outputs.multiArray("v");
    if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
    LuxTtsSynthesizer::copyRows(v, velocity.data(), f, kDim, stage);
    dsp::scaledAdd(velocity.data(), 1.0f - tCur, state.data(), x1.data(), values);
    if (step == constants::numSteps) {
      state.swap(x1);
    } else {
      dsp::scaledAdd(velocity.data(), -tCur, state.data(), x0.data(), values);
      dsp::scale(x1.data(), tNext, x1.data(), values);
      dsp::scaledAdd(x0.data(), 1.0f - tNext, x1.data(), state.data(), values);
    }
  }
  return state;
}

// The vocoder's samples of the generated frames.
std::vector<float> vocode(LuxTtsModelStore& store, const ml::MultiArray& mel, const FramePlan& plan,
                          const std::stop_token& stop) {
  const std::string vocoderStage = "Vocoder" + std::to_string(plan.bucket);
  const ml::Model vocoder = store.vocoder(static_cast<int>(plan.bucket), stop);
  const ml::DictionaryFeatureProvider vocoded = predict(vocoderStage, vocoder, {{"mel", mel}}, stop);
  const ml::MultiArray audio = vocoded.multiArray("audio");
  if (!audio) throw LuxTtsError::inferenceFailed(vocoderStage, "no audio output");
  const std::int64_t length = audio.shape().empty() ? audio.count() : audio.shape().back();
  const std::int64_t sampleCount = std::min(length, (plan.generatedFrames - 1) * constants::hop48k);
  std::vector<float> samples(static_cast<std::size_t>(sampleCount));
  LuxTtsSynthesizer::copyRows(audio, samples.data(), 1, sampleCount, vocoderStage);
  return samples;
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store, AppLogger logger)
    : store_(std::move(store)), logger_(std::move(logger)) {}

void LuxTtsSynthesizer::copyRows(const ml::MultiArray& from, float* into, std::int64_t rowCount,
                                 std::int64_t rowLength, const std::string& stage) {
  const ml::Shape& shape = from.shape();
  const ml::Strides& strides = from.strides();
  const std::size_t rank = shape.size();
  const bool fits = from.dataType() == ml::DataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                    shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
  if (!fits) {
    throw LuxTtsError::inferenceFailed(
        stage, "unexpected output layout: shape " + formatList(shape) + " strides " + formatList(strides) +
                   " dtype " + std::to_string(ml::rawValue(from.dataType())) + " for " + std::to_string(rowCount) +
                   "\u00D7" + std::to_string(rowLength) + " read");
  }
  const float* source = from.dataAs<const float>();
  const std::int64_t rowStride = strides[rank - 2];
  for (std::int64_t row = 0; row < rowCount; ++row) {
    dsp::copy(source + row * rowStride, into + row * rowLength, static_cast<std::size_t>(rowLength));
  }
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int32_t> promptTokenIds,
                                                    std::span<const std::int32_t> textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed,
                                                    std::uint64_t seed, std::stop_token stop) const {
  if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
  if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
  if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
  if (!(speed > 0)) throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + formatFloat(speed) + ")");

  const Prompt prompt = loudPrompt(promptAudio24k);
  const LuxTtsMelExtractor::Features features = LuxTtsMelExtractor().extract(prompt.samples);
  const std::int64_t p = features.frameCount;
  if (p == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

  const auto np = static_cast<std::int64_t>(promptTokenIds.size());
  const auto nt = static_cast<std::int64_t>(textTokenIds.size());
  const std::int64_t n = np + nt;
  if (n > kMaxTokens - 1) {
    throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(n) + " + pad slot > " +
                                    std::to_string(kMaxTokens));
  }
  const FramePlan plan = planFrames(p, np, nt, speed);

  const std::vector<float> embeddings = embed(*store_, promptTokenIds, textTokenIds, stop);
  const std::vector<float> state = generate(*store_, conditionsOf(embeddings, n, plan, features), plan, seed, stop);

  LuxTtsSynthesisResult result;
  result.samples = vocode(*store_, vocoderMel(state, plan), plan, stop);
  for (float& sample : result.samples) sample = std::clamp(sample, -1.0f, 1.0f);
  if (prompt.raised) {
    dsp::scale(result.samples.data(), prompt.rms / constants::targetRms, result.samples.data(), result.samples.size());
  }

  logger_.info("LuxTTS synth: prompt " + std::to_string(p) + " frames, generated " +
               std::to_string(plan.generatedFrames) + " frames (bucket " + std::to_string(plan.bucket) + "), " +
               std::to_string(result.samples.size()) + " samples @48kHz");
  result.promptFrames = p;
  result.generatedFrames = plan.generatedFrames;
  result.featuresLength = plan.features();
  return result;
}

}  // namespace kestrelvox
