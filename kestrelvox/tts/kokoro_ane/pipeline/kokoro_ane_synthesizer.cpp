#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_synthesizer.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_arrays.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_model_store.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace pml = platform::ml;
using Features = pml::DictionaryFeatureProvider::Features;

namespace {

constexpr std::size_t styleLength = 128;

// One stage's prediction; its wall time goes into `timings`. A cancellation
// inside the model ends the call as cancelled, every other failure is the
// stage's.
pml::DictionaryFeatureProvider predict(KokoroAneStage stage, const KokoroAneModelStore& store, Features inputs,
                                       KokoroAneStageTimings& timings, const std::stop_token& stop) {
  const pml::Model model = store.model(stage);
  const pml::DictionaryFeatureProvider provider(std::move(inputs));
  const auto start = std::chrono::steady_clock::now();
  try {
    pml::DictionaryFeatureProvider outputs = model.prediction(provider, {}, stop);
    timings[stage] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
  } catch (...) {
    if (isCancellation(std::current_exception())) throw CancellationError();
    throw KokoroAneError::predictionFailed(std::string(toString(stage)), std::current_exception());
  }
}

pml::MultiArray output(const pml::DictionaryFeatureProvider& outputs, KokoroAneStage stage, const char* name) {
  pml::MultiArray array = outputs.multiArray(name);
  if (!array) {
    throw KokoroAneError::unexpectedOutputShape(std::string(toString(stage)),
                                                std::string("MLMultiArray for '") + name + "'", "nil");
  }
  return array;
}

pml::MultiArray asFloat16(const pml::MultiArray& array) { return KokoroAneArrays::float16Array(array.shape(), array); }
pml::MultiArray asFloat32(const pml::MultiArray& array) { return KokoroAneArrays::float32Array(array.shape(), array); }

}  // namespace

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const KokoroAneModelStore& store, std::stop_token stop) {
  if (styleS.size() != styleLength) {
    throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
  }
  if (styleTimbre.size() != styleLength) {
    throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                           std::to_string(styleTimbre.size()));
  }
  checkCancellation(stop);

  const auto n = static_cast<std::int64_t>(inputIds.size());
  const std::vector<std::int32_t> ones(inputIds.size(), 1);
  const pml::MultiArray ids = KokoroAneArrays::int32Array({1, n}, inputIds);
  const pml::MultiArray mask = KokoroAneArrays::int32Array({1, n}, ones);
  const pml::MultiArray styleSHalf = KokoroAneArrays::float16Array({1, 128}, styleS);
  const pml::MultiArray timbre32 = KokoroAneArrays::float32Array({1, 128}, styleTimbre);
  const pml::MultiArray timbre16 = KokoroAneArrays::float16Array({1, 128}, styleTimbre);
  const float speedValue[] = {speed};
  const pml::MultiArray speedHalf = KokoroAneArrays::float16Array({1}, speedValue);
  KokoroAneStageTimings timings;

  using S = KokoroAneStage;
  const auto albert = predict(S::albert, store, {{"input_ids", ids}, {"attention_mask", mask}}, timings, stop);
  const pml::MultiArray bertDur = asFloat16(output(albert, S::albert, "bert_dur"));
  checkCancellation(stop);

  const auto postAlbert = predict(
      S::postAlbert, store,
      {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", styleSHalf}, {"speed", speedHalf}, {"attention_mask", mask}},
      timings, stop);
  const std::vector<float> duration = KokoroAneArrays::readFloats(output(postAlbert, S::postAlbert, "duration"));
  const pml::MultiArray d = output(postAlbert, S::postAlbert, "d");
  const pml::MultiArray tEn = output(postAlbert, S::postAlbert, "t_en");
  for (const float value : duration) {
    if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
  }
  std::vector<std::int32_t> predicted;
  predicted.reserve(duration.size());
  long long totalFrames = 0;
  for (const float value : duration) {
    const float rounded = std::round(value);
    const auto frames = static_cast<std::int32_t>(rounded <= 1.0f ? 1.0f : rounded > 2000.0f ? 2000.0f : rounded);
    predicted.push_back(frames);
    totalFrames += frames;
  }
  if (totalFrames > KokoroAneConstants::maxAcousticFrames) {
    throw KokoroAneError::acousticFramesExceedCap(totalFrames, KokoroAneConstants::maxAcousticFrames);
  }
  const pml::MultiArray predDur =
      KokoroAneArrays::int32Array({1, static_cast<std::int64_t>(predicted.size())}, predicted);
  const pml::MultiArray dHalf = asFloat16(d);
  const pml::MultiArray tEnHalf = asFloat16(tEn);
  checkCancellation(stop);

  const auto alignment =
      predict(S::alignment, store, {{"pred_dur", predDur}, {"d", dHalf}, {"t_en", tEnHalf}}, timings, stop);
  const pml::MultiArray en = asFloat16(output(alignment, S::alignment, "en"));
  const pml::MultiArray asr = asFloat16(output(alignment, S::alignment, "asr"));
  checkCancellation(stop);

  const auto prosody = predict(S::prosody, store, {{"en", en}, {"style_s", styleSHalf}}, timings, stop);
  const pml::MultiArray f0 = output(prosody, S::prosody, "F0");
  const pml::MultiArray noiseLevel = output(prosody, S::prosody, "N");
  checkCancellation(stop);

  const auto noise =
      predict(S::noise, store, {{"F0_curve", asFloat32(f0)}, {"style_timbre", timbre32}}, timings, stop);
  checkCancellation(stop);
  const pml::MultiArray xSource0 = asFloat16(output(noise, S::noise, "x_source_0"));
  const pml::MultiArray xSource1 = asFloat16(output(noise, S::noise, "x_source_1"));

  const auto vocoder = predict(S::vocoder, store,
                               {{"asr", asr},
                                {"F0_curve", asFloat16(f0)},
                                {"N_pred", asFloat16(noiseLevel)},
                                {"x_source_0", xSource0},
                                {"x_source_1", xSource1},
                                {"style_timbre", timbre16}},
                               timings, stop);
  checkCancellation(stop);
  const pml::MultiArray xPre = asFloat32(output(vocoder, S::vocoder, "x_pre"));

  const auto tail = predict(S::tail, store, {{"x_pre", xPre}}, timings, stop);

  KokoroAneSynthesisResult result;
  result.samples = KokoroAneArrays::readFloats(output(tail, S::tail, "audio"));
  result.sampleRate = KokoroAneConstants::sampleRate;
  result.encoderTokens = static_cast<int>(n);
  result.acousticFrames = static_cast<int>(totalFrames);
  result.timings = timings;
  result.inputIds.assign(inputIds.begin(), inputIds.end());
  result.predictedDurations = std::move(predicted);
  return result;
}

}  // namespace kestrelvox
