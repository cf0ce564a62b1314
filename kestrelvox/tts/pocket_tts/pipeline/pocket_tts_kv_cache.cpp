// The transformer's key/value cache, prefill and flow-LM step, for
// PocketTtsSynthesizer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_arrays.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {
namespace {

namespace pml = platform::ml;
using pocket_tts_arrays::outputArray;
constexpr std::int64_t kCacheRow = PocketTtsConstants::embeddingDim;
constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t kPrefillRows = PocketTtsConstants::condPrefillMaxTokens;

pml::MultiArray positionArray(float value) {
  pml::MultiArray array = pml::MultiArray::make({1}, pml::DataType::float32);
  array.dataAs<float>()[0] = value;
  return array;
}


std::string count(std::size_t value) { return std::to_string(value); }

// The checks every snapshot passes before an array is made.
void checkSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, const char* capacityWord) {
  if (snapshot.layers.size() != static_cast<std::size_t>(layers))
    throw PocketTTSError::processingFailed("voice snapshot layer count " + count(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  if (snapshot.cacheSeqLen > kCapacity || snapshot.cacheSeqLen < 0)
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) + " exceeds " +
                                           capacityWord + std::to_string(kCapacity));
}

}  // namespace

float PocketTtsSynthesizer::cachePosition(const KVCacheState& state) {
  if (state.positions.empty() || !state.positions.front() || state.positions.front().count() < 1) return 0;
  return static_cast<float>(state.positions.front().value(0));
}

std::string PocketTtsSynthesizer::positionText(float position) {
  if (std::isfinite(position) && position > -2147483648.0f && position < 2147483648.0f)
    return std::to_string(static_cast<std::int64_t>(position));
  return formatFloat(position);
}

void PocketTtsSynthesizer::requireCacheRoom(float position, std::int64_t rows) {
  if (!(std::isfinite(position) && position >= 0 && static_cast<double>(position) + static_cast<double>(rows) <= kCapacity))
    throw PocketTTSError::processingFailed("KV cache position " + positionText(position) + " + " + std::to_string(rows) +
                                           " would pass the cache capacity of " + std::to_string(kCapacity));
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV) {
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layers; ++i) {
    if (splitKV) {
      state.caches.push_back(pml::MultiArray::make({1, kCapacity, 16, 64}, pml::DataType::float32));
      state.vCaches->push_back(pml::MultiArray::make({1, kCapacity, 16, 64}, pml::DataType::float32));
    } else {
      state.caches.push_back(pml::MultiArray::make({2, 1, kCapacity, 16, 64}, pml::DataType::float32));
    }
    state.positions.push_back(positionArray(0));
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
  checkSnapshot(snapshot, layers, "model capacity ");
  const std::int64_t rows = snapshot.cacheSeqLen;
  const std::size_t half = static_cast<std::size_t>(rows * kCacheRow);
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layers; ++i) {
    const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
    if (layer.cache.size() != 2 * half)
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             count(layer.cache.size()) + " floats, expected " + count(2 * half));
    if (splitKV) {
      pml::MultiArray keys = pml::MultiArray::make({1, kCapacity, 16, 64}, pml::DataType::float32);
      pml::MultiArray values = pml::MultiArray::make({1, kCapacity, 16, 64}, pml::DataType::float32);
      std::copy_n(layer.cache.begin(), half, keys.dataAs<float>());
      std::copy_n(layer.cache.begin() + static_cast<std::ptrdiff_t>(half), half, values.dataAs<float>());
      state.caches.push_back(std::move(keys));
      state.vCaches->push_back(std::move(values));
    } else {
      pml::MultiArray cache = pml::MultiArray::make({2, 1, kCapacity, 16, 64}, pml::DataType::float32);
      std::copy_n(layer.cache.begin(), half, cache.dataAs<float>());
      std::copy_n(layer.cache.begin() + static_cast<std::ptrdiff_t>(half), half, cache.dataAs<float>() + kCapacity * kCacheRow);
      state.caches.push_back(std::move(cache));
    }
    state.positions.push_back(positionArray(static_cast<float>(layer.offset)));
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
  KVCacheState copy;
  for (const pml::MultiArray& array : state.caches) copy.caches.push_back(array.clone());
  if (state.vCaches) {
    copy.vCaches.emplace();
    for (const pml::MultiArray& array : *state.vCaches) copy.vCaches->push_back(array.clone());
  }
  for (const pml::MultiArray& array : state.positions) copy.positions.push_back(array.clone());
  return copy;
}

pml::MultiArray PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& flat, std::size_t offset,
                                                              int dim) {
  if (dim < 0 || offset > flat.size() || flat.size() - offset < static_cast<std::size_t>(dim))
    throw PocketTTSError::processingFailed("Conditioning row at " + count(offset) + " needs " + std::to_string(dim) +
                                           " values; the list holds " + count(flat.size()));
  pml::MultiArray array = pml::MultiArray::make({1, 1, dim}, pml::DataType::float32);
  std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(offset), dim, array.dataAs<float>());
  return array;
}

void PocketTtsSynthesizer::addCacheInputs(pml::DictionaryFeatureProvider& inputs, const KVCacheState& state,
                                          int layers) {
  const auto need = static_cast<std::size_t>(std::max(layers, 0));
  if (state.caches.size() < need || state.positions.size() < need || (state.vCaches && state.vCaches->size() < need))
    throw PocketTTSError::processingFailed("KV cache state holds " + count(state.caches.size()) + " caches and " +
                                           count(state.positions.size()) + " positions for " + std::to_string(layers) +
                                           " layers");
  for (std::size_t i = 0; i < need; ++i) {
    const std::string n = std::to_string(i);
    if (state.vCaches) {
      inputs.set("k_cache" + n, state.caches[i]);
      inputs.set("v_cache" + n, (*state.vCaches)[i]);
    } else {
      inputs.set("cache" + n, state.caches[i]);
    }
    inputs.set("position" + n, state.positions[i]);
  }
}

void PocketTtsSynthesizer::extractCacheOutputs(const pml::FeatureProvider& outputs, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel) {
  const std::string label(modelLabel);
  const std::size_t layers = layerKeys.cacheKeys.size();
  if (state.caches.size() < layers || state.positions.size() < layers ||
      layerKeys.positionKeys.size() < layers || (layerKeys.vCacheKeys && layerKeys.vCacheKeys->size() < layers) ||
      (state.vCaches && state.vCaches->size() < layers))
    throw PocketTTSError::processingFailed("KV cache state holds " + count(state.caches.size()) + " caches for " +
                                           count(layers) + " " + label + " cache outputs");
  for (std::size_t j = 0; j < layers; ++j) {
    const std::string& cacheKey = layerKeys.cacheKeys[j];
    pml::MultiArray cache = outputArray(outputs, cacheKey);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + label + " cache output: " + cacheKey);
    const std::string& positionKey = layerKeys.positionKeys[j];
    pml::MultiArray position = outputArray(outputs, positionKey);
    if (!position) throw PocketTTSError::processingFailed("Missing " + label + " position output: " + positionKey);
    state.caches[j] = std::move(cache);
    state.positions[j] = std::move(position);
    if (layerKeys.vCacheKeys) {
      const std::string& valueKey = (*layerKeys.vCacheKeys)[j];
      pml::MultiArray values = outputArray(outputs, valueKey);
      if (!values) throw PocketTTSError::processingFailed("Missing " + label + " v-cache output: " + valueKey);
      if (state.vCaches) (*state.vCaches)[j] = std::move(values);
    }
  }
}

void PocketTtsSynthesizer::runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount,
                                          KVCacheState& state, const pml::Model& model,
                                          const PocketTtsLayerKeys& layerKeys, std::stop_token stop) {
  if (tokenCount < 1) return;
  const int layers = static_cast<int>(layerKeys.cacheKeys.size());
  const auto flatCount = static_cast<std::int64_t>(flatConditioning.size());
  for (std::int64_t done = 0; done < tokenCount;) {
    const std::int64_t n = std::min<std::int64_t>(tokenCount - done, kPrefillRows);
    requireCacheRoom(cachePosition(state), n);
    pml::MultiArray conditioning = pml::MultiArray::make({1, kPrefillRows, kCacheRow}, pml::DataType::float32);
    const std::int64_t available = std::min(flatCount - done * kCacheRow, n * kCacheRow);
    if (available > 0)
      std::copy_n(flatConditioning.begin() + done * kCacheRow, available, conditioning.dataAs<float>());
    pml::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", conditioning);
    inputs.set("valid_len", positionArray(static_cast<float>(n)));
    addCacheInputs(inputs, state, layers);
    const pml::DictionaryFeatureProvider outputs = model.prediction(inputs, {}, stop);
    extractCacheOutputs(outputs, state, layerKeys, "cond_prefill");
    done += n;
  }
}

PocketTtsSynthesizer::FlowLMStep PocketTtsSynthesizer::runFlowLMStep(const pml::MultiArray& sequence,
                                                                     const pml::MultiArray& bosEmb,
                                                                     KVCacheState& state, const pml::Model& model,
                                                                     const PocketTtsLayerKeys& layerKeys,
                                                                     std::stop_token stop) {
  if (!layerKeys.transformerOut || !layerKeys.eosLogit)
    throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
  requireCacheRoom(cachePosition(state), 1);
  pml::DictionaryFeatureProvider inputs;
  inputs.set("sequence", sequence);
  if (!layerKeys.vCacheKeys) inputs.set("bos_emb", bosEmb);
  addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
  const pml::DictionaryFeatureProvider outputs = model.prediction(inputs, {}, std::move(stop));
  pml::MultiArray transformer = outputArray(outputs, *layerKeys.transformerOut);
  if (!transformer) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  const pml::MultiArray eos = outputArray(outputs, *layerKeys.eosLogit);
  if (!eos) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  const float eosLogit = readFloatArray(eos, 1, "flowlm_step EOS logit").front();
  extractCacheOutputs(outputs, state, layerKeys, "flowlm_step");
  return {std::move(transformer), eosLogit};
}

namespace {

// One row through the conditioner step model.
void conditionerStep(const std::vector<float>& flat, std::size_t offset, PocketTtsSynthesizer::KVCacheState& state,
                     const pml::Model& model, const PocketTtsLayerKeys& layerKeys, std::stop_token stop) {
  using Synth = PocketTtsSynthesizer;
  Synth::requireCacheRoom(Synth::cachePosition(state), 1);
  pml::DictionaryFeatureProvider inputs;
  inputs.set("conditioning", Synth::createConditioningToken(flat, offset));
  Synth::addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
  const pml::DictionaryFeatureProvider outputs = model.prediction(inputs, {}, std::move(stop));
  Synth::extractCacheOutputs(outputs, state, layerKeys, "cond_step");
}

}  // namespace

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::conditionOnVoice(
    const PocketTtsVoiceData& voiceData, const std::optional<std::vector<float>>& bosBeforeVoice,
    const pml::Model& model, const PocketTtsLayerKeys& layerKeys, const pml::Model& prefillModel,
    const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill, std::stop_token stop) {
  const int layers = static_cast<int>(layerKeys.cacheKeys.size());
  const bool split = layerKeys.vCacheKeys.has_value();
  if (voiceData.cacheSnapshot) return kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
  KVCacheState state = emptyKVCacheState(layers, split);
  const std::int64_t prompt = voiceData.promptLength;
  if (prompt < 1) return state;
  if (!bosBeforeVoice)
    throw PocketTTSError::processingFailed(
        "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to "
        "get constants_bin/bos_before_voice.bin.");
  if (bosBeforeVoice->size() != static_cast<std::size_t>(kCacheRow))
    throw PocketTTSError::processingFailed("bos_before_voice has " + count(bosBeforeVoice->size()) +
                                           " floats, expected " + std::to_string(kCacheRow));
  if (voiceData.audioPrompt.size() < static_cast<std::size_t>(prompt * kCacheRow))
    throw PocketTTSError::processingFailed("Voice audio prompt holds " + count(voiceData.audioPrompt.size()) +
                                           " values for " + std::to_string(prompt) + " frames of " +
                                           std::to_string(kCacheRow));
  if (useFastPrefill && prefillLayerKeys) {
    std::vector<float> flat(*bosBeforeVoice);
    flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + prompt * kCacheRow);
    runCondPrefill(flat, static_cast<int>(prompt + 1), state, prefillModel, *prefillLayerKeys, stop);
  } else {
    conditionerStep(*bosBeforeVoice, 0, state, model, layerKeys, stop);
    for (std::int64_t r = 0; r < prompt; ++r)
      conditionerStep(voiceData.audioPrompt, static_cast<std::size_t>(r * kCacheRow), state, model, layerKeys, stop);
  }
  return state;
}

void PocketTtsSynthesizer::conditionOnText(KVCacheState& state, const std::vector<std::vector<float>>& textEmbeddings,
                                           const pml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                           const pml::Model& prefillModel,
                                           const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                           bool useFastPrefill, std::stop_token stop) {
  if (textEmbeddings.empty()) return;
  if (useFastPrefill && prefillLayerKeys) {
    std::vector<float> flat;
    flat.reserve(textEmbeddings.size() * kCacheRow);
    for (const auto& row : textEmbeddings) flat.insert(flat.end(), row.begin(), row.end());
    runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, prefillModel, *prefillLayerKeys, stop);
  } else {
    for (const auto& row : textEmbeddings) conditionerStep(row, 0, state, model, layerKeys, stop);
  }
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const pml::Model& model,
    const PocketTtsLayerKeys& layerKeys, const pml::Model& prefillModel,
    const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill, std::stop_token stop) {
  KVCacheState state = conditionOnVoice(voiceData, bosBeforeVoice, model, layerKeys, prefillModel, prefillLayerKeys,
                                        useFastPrefill, stop);
  conditionOnText(state, textEmbeddings, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill, stop);
  logger().info("KV cache prefilled to position " + positionText(cachePosition(state)));
  return state;
}

}  // namespace kestrelvox
