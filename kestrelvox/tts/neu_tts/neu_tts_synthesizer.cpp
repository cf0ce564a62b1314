#include "kestrelvox/tts/neu_tts/neu_tts_synthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/neu_tts/neu_tts_constants.h"
#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "kestrelvox/tts/shared/tts_arrays.h"
#include "platform/dsp/half.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace ml = platform::ml;
namespace dsp = platform::dsp;
using SteadyClock = std::chrono::steady_clock;

namespace {

const AppLogger& synthesizerLogger() {
  static const AppLogger instance("NeuTtsSynthesizer");
  return instance;
}

double secondsSince(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

// A dense copy of a strided array (read in logical order); dense arrays as
// they are.
ml::MultiArray dense(const ml::MultiArray& array) { return array.isContiguous() ? array : array.clone(); }

// The array under `name`, or a null handle.
ml::MultiArray output(const ml::DictionaryFeatureProvider& outputs, const char* name) {
  return outputs.multiArray(name);
}

}  // namespace

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(const std::string& name) {
  return SynthesisError(Kind::missingOutput, "Model output '" + name + "' missing or has unexpected type", name);
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
  return SynthesisError(Kind::noSpeechGenerated, "The language model produced no speech tokens", "");
}

std::uint64_t NeuTtsSynthesizer::SplitMix64::next() {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float NeuTtsSynthesizer::SplitMix64::uniform() {
  return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-53);
}

void NeuTtsSynthesizer::floatBuffer(const ml::MultiArray& array, std::vector<float>& out) {
  const ml::DataType type = array.dataType();
  if (type != ml::DataType::float16 && type != ml::DataType::float32) {
    throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(ml::rawValue(type)));
  }
  const ml::MultiArray source = dense(array);
  const auto n = static_cast<std::size_t>(source.count());
  out.resize(n);
  if (type == ml::DataType::float16) {
    dsp::halfToFloat(source.dataAs<const dsp::HalfBits>(), out.data(), n);
  } else if (n > 0) {
    std::memcpy(out.data(), source.data(), n * sizeof(float));
  }
}

std::vector<float> NeuTtsSynthesizer::floatBuffer(const ml::MultiArray& array) {
  std::vector<float> out;
  floatBuffer(array, out);
  return out;
}

void NeuTtsSynthesizer::seedState(ml::State& state, const ml::MultiArray& kvK, const ml::MultiArray& kvV) {
  constexpr int layers = NeuTtsConstants::layerCount;
  struct Cache {
    const char* name;
    const char* prefix;
    ml::MultiArray source;
    std::vector<ml::MultiArray> tensors;
  };
  Cache caches[] = {{"kv_k", "kv_k_", kvK, {}}, {"kv_v", "kv_v_", kvV, {}}};
  // Every check before the first write, so a refused hand-over leaves the
  // state as it was.
  std::int64_t block = -1;
  for (Cache& cache : caches) {
    for (int layer = 0; layer < layers; ++layer) {
      const std::string name = cache.prefix + std::to_string(layer);
      ml::MultiArray tensor = state.tensor(name);
      if (block < 0) block = tensor.count();
      if (tensor.count() != block) throw SynthesisError::missingOutput(name);
      cache.tensors.push_back(std::move(tensor));
    }
  }
  for (Cache& cache : caches) {
    const ml::MultiArray& source = cache.source;
    if (!source || (source.dataType() != ml::DataType::float16 && source.dataType() != ml::DataType::float32) ||
        source.count() != block * layers) {
      throw SynthesisError::missingOutput(cache.name);
    }
  }
  for (Cache& cache : caches) {
    const ml::MultiArray source = dense(cache.source);
    const bool half = source.dataType() == ml::DataType::float16;
    const auto count = static_cast<std::size_t>(block);
    for (int layer = 0; layer < layers; ++layer) {
      const ml::MultiArray& tensor = cache.tensors[static_cast<std::size_t>(layer)];
      const std::int64_t offset = std::int64_t{layer} * block;
      if (tensor.dataType() == ml::DataType::float16 && tensor.isContiguous()) {
        auto* destination = tensor.dataAs<dsp::HalfBits>();
        if (half) {
          std::memcpy(destination, source.dataAs<const dsp::HalfBits>() + offset, count * sizeof(dsp::HalfBits));
        } else {
          dsp::floatToHalf(source.dataAs<const float>() + offset, destination, count);
        }
      } else {
        tensor.copyValuesFrom(ml::MultiArray::view(source, offset, tensor.shape(), ml::MultiArray::denseStrides(tensor.shape())));
      }
    }
  }
}

std::int32_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                           std::optional<std::int32_t> excluding, SplitMix64& rng,
                                           const std::string& outputName) {
  if (logits.empty()) throw SynthesisError::missingOutput(outputName);
  const std::size_t slots = static_cast<std::size_t>(
      std::clamp<std::int64_t>(k, 1, static_cast<std::int64_t>(std::min<std::size_t>(logits.size(), std::numeric_limits<std::int32_t>::max()))));
  std::vector<std::int32_t> ids(slots, -1);
  std::vector<float> values(slots, -std::numeric_limits<float>::infinity());
  std::size_t weakest = 0;
  const std::int64_t excluded = excluding ? *excluding : -1;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float logit = logits[i];
    if (!(logit > values[weakest]) || static_cast<std::int64_t>(i) == excluded) continue;
    ids[weakest] = static_cast<std::int32_t>(i);
    values[weakest] = logit;
    weakest = static_cast<std::size_t>(std::min_element(values.begin(), values.end()) - values.begin());
  }
  // Slots fill in order, so a slot without a token means none after it.
  const std::size_t filled = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), -1) - ids.begin());
  if (filled == 0) throw SynthesisError::missingOutput(outputName);

  const float m = *std::max_element(values.begin(), values.end());
  const float t = temperature <= 1e-6f ? 1e-6f : temperature;
  const float r = 1.0f / t;
  std::vector<float>& weights = values;
  float sum = 0;
  for (float& w : weights) {
    w = std::exp(r * (w - m));
    sum += w;
  }
  if (!(sum > 0)) return ids[0];
  for (float& w : weights) w /= sum;
  float u = rng.uniform();
  for (std::size_t s = 0; s < slots; ++s) {
    u -= weights[s];
    if (u <= 0 && ids[s] >= 0) return ids[s];
  }
  return ids[filled - 1];
}

std::vector<float> NeuTtsSynthesizer::decodeCodes(std::span<const std::int32_t> codes, std::stop_token stop) const {
  const std::size_t n = std::min<std::size_t>(codes.size(), NeuTtsConstants::maxCodecCodes);
  if (codes.size() > n) {
    synthesizerLogger().warning("Decoding the first " + std::to_string(n) + " of " + std::to_string(codes.size()) +
                     " codes: the codec takes at most " + std::to_string(NeuTtsConstants::maxCodecCodes));
  }
  const ml::MultiArray input = TtsArrays::makeInt32({1, static_cast<std::int64_t>(n)}, codes.first(n));
  const ml::DictionaryFeatureProvider outputs = models_.codec.prediction(
      ml::DictionaryFeatureProvider{{"codes", ml::FeatureValue(input)}}, {}, stop);
  const ml::MultiArray audio = output(outputs, "audio");
  if (!audio) throw SynthesisError::missingOutput("audio");
  return floatBuffer(audio);
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature, int topK,
                                                        std::uint64_t seed, std::stop_token stop) const {
  if (std::find(models_.speakers.begin(), models_.speakers.end(), speaker) == models_.speakers.end()) {
    throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker), models_.speakers);
  }
  const NeuTtsBpeTokenizer& tokenizer = *models_.tokenizer;
  const NeuTtsPrompt::SpeakerReference reference = NeuTtsPrompt::decodeReference(
      platform::sys::readFile(models_.repoDir / "samples" / (std::string(speaker) + ".json")));
  std::vector<std::int32_t> prompt = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
  const std::int32_t endId = NeuTtsPrompt::specialTokenId(tokenizer, "<|SPEECH_GENERATION_END|>");
  const auto promptLength = static_cast<std::int32_t>(prompt.size());

  Result result;
  const auto prefillStart = SteadyClock::now();
  prompt.resize(NeuTtsConstants::prefillLength, 0);
  const ml::DictionaryFeatureProvider prefillOutputs = models_.prefill.prediction(
      ml::DictionaryFeatureProvider{
          {"input_ids", ml::FeatureValue(TtsArrays::makeInt32({1, NeuTtsConstants::prefillLength}, prompt))},
          {"input_len", ml::FeatureValue(TtsArrays::makeInt32({1}, std::span(&promptLength, 1)))}},
      {}, stop);
  const ml::MultiArray logitsLast = output(prefillOutputs, "logits_last");
  const ml::MultiArray kvK = output(prefillOutputs, "kv_k");
  const ml::MultiArray kvV = output(prefillOutputs, "kv_v");
  if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
  result.prefillSeconds = secondsSince(prefillStart);

  ml::State state = models_.decode.makeState();
  seedState(state, kvK, kvV);

  const auto decodeStart = SteadyClock::now();
  SplitMix64 rng{seed};
  std::vector<float> logits;
  floatBuffer(logitsLast, logits);
  const ml::MultiArray inputIds = ml::MultiArray::make({1, 1}, ml::DataType::int32);
  const ml::MultiArray currentLength = ml::MultiArray::make({1}, ml::DataType::int32);
  const ml::DictionaryFeatureProvider decodeInputs{{"input_ids", ml::FeatureValue(inputIds)},
                                                   {"cur_len", ml::FeatureValue(currentLength)}};
  constexpr std::int32_t lastPosition = NeuTtsConstants::maxContext - 2;
  std::vector<std::int32_t> generated;
  std::string logitsName = "logits_last";
  for (std::int32_t position = promptLength; position <= lastPosition; ++position) {
    const bool mayEnd = generated.size() >= static_cast<std::size_t>(NeuTtsConstants::minNewTokens);
    const std::int32_t token =
        sampleTopK(logits, topK, temperature, mayEnd ? std::nullopt : std::optional(endId), rng, logitsName);
    generated.push_back(token);
    if (token == endId) break;
    *inputIds.dataAs<std::int32_t>() = token;
    *currentLength.dataAs<std::int32_t>() = position;
    const ml::DictionaryFeatureProvider outputs = models_.decode.prediction(decodeInputs, state, {}, stop);
    const ml::MultiArray next = output(outputs, "logits");
    if (!next) throw SynthesisError::missingOutput("logits");
    floatBuffer(next, logits);
    logitsName = "logits";
  }
  result.decodeSeconds = secondsSince(decodeStart);
  result.generatedTokenCount = static_cast<int>(generated.size());

  const std::vector<std::int32_t> codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
  if (codes.empty()) throw SynthesisError::noSpeechGenerated();
  result.codeCount = static_cast<int>(codes.size());
  const auto codecStart = SteadyClock::now();
  result.samples = decodeCodes(codes, stop);
  result.codecSeconds = secondsSince(codecStart);
  return result;
}

}  // namespace kestrelvox
