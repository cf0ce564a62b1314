#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "kestrelvox/asr/cohere/cohere_asr_error.h"
#include "kestrelvox/asr/cohere/cohere_pipeline.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/dsp/half.h"
#include "platform/dsp/vector_ops.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace cohere_decoder_detail {

constexpr float kBlocked = -10000.0f;
constexpr float kBannedScore = -1000000000.0f;
constexpr std::int64_t kLayers = CohereAsrConfig::numDecoderLayers;

// The caches take the element type the decoder declares for its first key
// cache; a decoder that declares none gets half floats.
ml::DataType cacheElementType(const ml::Model& decoder) {
  const ml::FeatureDescription* input = decoder.description().input("k_cache_0");
  if (input != nullptr && input->type == ml::FeatureType::multiArray && input->multiArrayConstraint) {
    return input->multiArrayConstraint->dataType;
  }
  return ml::DataType::float16;
}

// Writes `value` into elements [begin, end) of a dense array of any type.
void fillRange(const ml::MultiArray& array, std::int64_t begin, std::int64_t end, float value) {
  if (begin >= end) return;
  const auto count = static_cast<std::size_t>(end - begin);
  switch (array.dataType()) {
    case ml::DataType::float16: {
      auto* data = array.dataAs<platform::dsp::HalfBits>() + begin;
      std::fill_n(data, count, platform::dsp::floatToHalf(value));
      return;
    }
    case ml::DataType::float32:
      std::fill_n(array.dataAs<float>() + begin, count, value);
      return;
    default:
      for (std::int64_t i = begin; i < end; ++i) array.setValue(i, static_cast<double>(value));
      return;
  }
}

struct CacheNames {
  std::array<std::string, kLayers> keyInputs;
  std::array<std::string, kLayers> valueInputs;
  std::array<std::string, kLayers> keyOutputs;
  std::array<std::string, kLayers> valueOutputs;
};

const CacheNames& cacheNames() {
  static const CacheNames names = [] {
    CacheNames n;
    for (std::int64_t i = 0; i < kLayers; ++i) {
      const std::string index = std::to_string(i);
      n.keyInputs[static_cast<std::size_t>(i)] = "k_cache_" + index;
      n.valueInputs[static_cast<std::size_t>(i)] = "v_cache_" + index;
      n.keyOutputs[static_cast<std::size_t>(i)] = "k_cache_" + index + "_out";
      n.valueOutputs[static_cast<std::size_t>(i)] = "v_cache_" + index + "_out";
    }
    return n;
  }();
  return names;
}

}  // namespace cohere_decoder_detail

ml::MultiArray CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen, std::int64_t encoderValid,
                                                       ml::DataType dtype) {
  ml::MultiArray mask = ml::MultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
  const std::int64_t open = std::clamp<std::int64_t>(encoderValid, 0, encoderSeqLen);
  cohere_decoder_detail::fillRange(mask, 0, open, 0.0f);
  cohere_decoder_detail::fillRange(mask, open, encoderSeqLen, cohere_decoder_detail::kBlocked);
  return mask;
}

ml::MultiArray CoherePipeline::buildSelfAttentionMask(std::int64_t step, bool useStatic, ml::DataType dtype) {
  if (!useStatic) {
    ml::MultiArray mask = ml::MultiArray::make({1, 1, 1, step + 1}, dtype);
    cohere_decoder_detail::fillRange(mask, 0, step + 1, 0.0f);
    return mask;
  }
  constexpr std::int64_t positions = CohereAsrConfig::maxSeqLen;
  ml::MultiArray mask = ml::MultiArray::make({1, 1, 1, positions}, dtype);
  const std::int64_t open = std::clamp<std::int64_t>(step + 1, 0, positions);
  cohere_decoder_detail::fillRange(mask, 0, open, 0.0f);
  cohere_decoder_detail::fillRange(mask, open, positions, cohere_decoder_detail::kBlocked);
  return mask;
}

void CoherePipeline::zeroFill(const ml::MultiArray& array) {
  const ml::DataType type = array.dataType();
  if (array.isContiguous() &&
      (type == ml::DataType::float16 || type == ml::DataType::float32 || type == ml::DataType::int32)) {
    std::memset(array.data(), 0, static_cast<std::size_t>(array.count()) * ml::elementSize(type));
    return;
  }
  array.fill(0.0);
}

void CoherePipeline::copyLogitsFloat32(const ml::MultiArray& logits, std::vector<float>& scores) {
  const std::int64_t count = logits.count();
  scores.resize(static_cast<std::size_t>(count));
  if (logits.isContiguous()) {
    readFloats(logits, 0, 1, count, scores.data());
  } else {
    for (std::int64_t i = 0; i < count; ++i) scores[static_cast<std::size_t>(i)] = static_cast<float>(logits.value(i));
  }
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const ml::MultiArray& logits) {
  std::vector<float> scores;
  copyLogitsFloat32(logits, scores);
  return scores;
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const std::int32_t> history,
                                            float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  const auto size = static_cast<std::int64_t>(scores.size());
  std::unordered_set<std::int32_t> seen;
  seen.reserve(history.size());
  for (const std::int32_t id : history) {
    if (id < 0 || id >= size || !seen.insert(id).second) continue;
    float& score = scores[static_cast<std::size_t>(id)];
    score = score >= 0 ? score / penalty : score * penalty;
  }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const std::int32_t> history,
                                        std::int64_t n) {
  const auto length = static_cast<std::int64_t>(history.size());
  if (n < 1 || length < n - 1) return;
  const auto size = static_cast<std::int64_t>(scores.size());
  const auto ban = [&](std::int32_t id) {
    if (id >= 0 && id < size) scores[static_cast<std::size_t>(id)] = cohere_decoder_detail::kBannedScore;
  };
  if (n == 1) {
    for (const std::int32_t id : history) ban(id);
    return;
  }
  const std::span<const std::int32_t> prefix = history.subspan(static_cast<std::size_t>(length - (n - 1)));
  for (std::int64_t i = 0; i + n <= length; ++i) {
    const auto start = static_cast<std::size_t>(i);
    if (std::equal(prefix.begin(), prefix.end(), history.begin() + static_cast<std::ptrdiff_t>(start))) {
      ban(history[start + static_cast<std::size_t>(n - 1)]);
    }
  }
}

std::vector<std::int32_t> CoherePipeline::decodeCacheExternal(const ml::MultiArray& encoderHidden,
                                                              std::int64_t encoderValidFrames,
                                                              CohereAsrConfig::Language language,
                                                              std::int64_t maxNewTokens, float repetitionPenalty,
                                                              std::int64_t noRepeatNgram, const ml::Model& decoder,
                                                              bool useStaticSelfMask) {
  using cohere_decoder_detail::kLayers;
  const std::vector<int> promptIds = promptSequence(language);
  const auto promptLength = static_cast<std::int64_t>(promptIds.size());
  constexpr std::int64_t positions = CohereAsrConfig::maxSeqLen;
  // Written so that no sum can overflow; a limit below 1 runs nothing.
  const std::int64_t stepLimit = maxNewTokens >= positions - promptLength ? positions : promptLength + maxNewTokens;
  if (stepLimit < 1) return {};
  if (!encoderHidden || encoderHidden.shape().size() < 2) {
    throw std::invalid_argument("decodeCacheExternal needs an encoder output with a sequence dimension");
  }

  const ml::DataType cacheType = cohere_decoder_detail::cacheElementType(decoder);
  const ml::Shape cacheShape{1, CohereAsrConfig::numDecoderHeads, positions, CohereAsrConfig::headDim};
  std::array<ml::MultiArray, kLayers> keyCaches;
  std::array<ml::MultiArray, kLayers> valueCaches;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLayers); ++i) {
    keyCaches[i] = ml::MultiArray::make(cacheShape, cacheType);
    valueCaches[i] = ml::MultiArray::make(cacheShape, cacheType);
    zeroFill(keyCaches[i]);
    zeroFill(valueCaches[i]);
  }
  const ml::MultiArray crossMask = buildCrossAttentionMask(encoderHidden.shape()[1], encoderValidFrames, cacheType);
  const cohere_decoder_detail::CacheNames& names = cohere_decoder_detail::cacheNames();

  std::vector<std::int32_t> history;
  history.reserve(static_cast<std::size_t>(stepLimit));
  std::vector<std::int32_t> generated;
  std::vector<float> scores;
  std::int32_t current = promptIds.front();

  for (std::int64_t step = 0; step < stepLimit; ++step) {
    ml::DictionaryFeatureProvider inputs{
        {"input_id", int32Array({1, 1}, current)},
        {"position_id", int32Array({1, 1}, static_cast<std::int32_t>(step))},
        {"encoder_hidden_states", encoderHidden},
        {"cross_attention_mask", crossMask},
        {"attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, cacheType)},
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(kLayers); ++i) {
      inputs.set(names.keyInputs[i], keyCaches[i]);
      inputs.set(names.valueInputs[i], valueCaches[i]);
    }
    const ml::DictionaryFeatureProvider outputs = decoder.prediction(inputs);

    const ml::MultiArray logits = outputs.multiArray("logits");
    if (!logits || logits.count() == 0) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    copyLogitsFloat32(logits, scores);
    // NaN never wins the choice, so a decoder answering NaN would still
    // write a plausible token; -infinity is a token ruled out.
    requireValidScores(std::span<const float>(scores), "Cohere decoder output logits", CohereAsrError::decodingFailed);

    // This step's scores predict the id after the one just fed, so the
    // constraints must see it: without it the n-gram ban would look up the
    // wrong prefix.
    history.push_back(current);
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    const auto choice = static_cast<std::int32_t>(platform::dsp::maxWithIndex(scores.data(), scores.size()).index);

    if (step < promptLength - 1) {
      current = promptIds[static_cast<std::size_t>(step + 1)];
    } else {
      if (choice == CohereAsrConfig::SpecialTokens::eosToken) return generated;
      generated.push_back(choice);
      current = choice;
    }

    for (std::size_t i = 0; i < static_cast<std::size_t>(kLayers); ++i) {
      ml::MultiArray key = outputs.multiArray(names.keyOutputs[i]);
      ml::MultiArray value = outputs.multiArray(names.valueOutputs[i]);
      if (!key || !value) {
        throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
      }
      keyCaches[i] = std::move(key);
      valueCaches[i] = std::move(value);
    }
  }
  return generated;
}

}  // namespace kestrelvox
