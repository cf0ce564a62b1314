#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_state_engine.h"

#include <algorithm>
#include <cstring>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_arrays.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {
namespace {

namespace pml = platform::ml;
using pocket_tts_arrays::floatArray;
using pocket_tts_arrays::outputArray;
constexpr std::int64_t kStateRow = PocketTtsConstants::embeddingDim;
constexpr std::int64_t kWindow = PocketTtsConstants::condPrefillMaxTokens;



std::string kName(int layer) { return "k_cache" + std::to_string(layer); }
std::string vName(int layer) { return "v_cache" + std::to_string(layer); }

// Visits the element offsets of a rank-4 array in row-major order.
template <class Body>
void walkRank4(const pml::MultiArray& array, Body&& body) {
  const pml::Shape& shape = array.shape();
  const pml::Strides& strides = array.strides();
  std::size_t index = 0;
  for (std::int64_t a = 0; a < shape[0]; ++a)
    for (std::int64_t b = 0; b < shape[1]; ++b)
      for (std::int64_t c = 0; c < shape[2]; ++c)
        for (std::int64_t d = 0; d < shape[3]; ++d)
          body(index++, a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3]);
}

}  // namespace

PocketTtsStateModels PocketTtsStateModels::load(const std::filesystem::path& bundle, pml::ComputeUnits computeUnits,
                                                std::stop_token stop) {
  pml::ModelConfiguration prefill;
  prefill.computeUnits = computeUnits;
  prefill.functionName = ModelNames::PocketTTS::StateFunction::prefill;
  pml::ModelConfiguration generate = prefill;
  generate.functionName = ModelNames::PocketTTS::StateFunction::generate;
  return PocketTtsStateModels{.prefill = pml::Model::load(bundle, prefill, stop),
                              .generate = pml::Model::load(bundle, generate, stop)};
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(const std::string& name,
                                                                                     std::int64_t expected,
                                                                                     std::int64_t actual) {
  return StateError(Kind::stateBufferMismatch, name,
                    "stateBufferMismatch(name: " + name + ", expected: " + std::to_string(expected) +
                        ", actual: " + std::to_string(actual) + ")",
                    expected, actual);
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(const std::string& name) {
  return StateError(Kind::unsupportedStateLayout, name, "unsupportedStateLayout(name: " + name + ")");
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(const std::string& name) {
  return StateError(Kind::missingOutput, name, "missingOutput(" + name + ")");
}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate.makeState()), layers_(layers) {}

float PocketTtsStateEngine::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void PocketTtsStateEngine::writeBuffer(const pml::MultiArray& buffer, const std::vector<HalfBits>& values,
                                       const std::string& name) {
  if (buffer.dataType() != pml::DataType::float16) throw StateError::unsupportedStateLayout(name);
  if (buffer.count() != static_cast<std::int64_t>(values.size()))
    throw StateError::stateBufferMismatch(name, static_cast<std::int64_t>(values.size()), buffer.count());
  auto* data = buffer.dataAs<HalfBits>();
  if (buffer.isContiguous()) {
    std::copy(values.begin(), values.end(), data);
  } else if (buffer.shape().size() == 4) {
    walkRank4(buffer, [&](std::size_t index, std::int64_t offset) { data[offset] = values[index]; });
  } else {
    throw StateError::unsupportedStateLayout(name);
  }
}

std::vector<PocketTtsStateEngine::HalfBits> PocketTtsStateEngine::readBuffer(const pml::MultiArray& buffer, const std::string& name) {
  if (buffer.dataType() != pml::DataType::float16) throw StateError::unsupportedStateLayout(name);
  std::vector<HalfBits> values(static_cast<std::size_t>(buffer.count()));
  const auto* data = buffer.dataAs<const HalfBits>();
  if (buffer.isContiguous()) {
    std::copy_n(data, values.size(), values.begin());
  } else if (buffer.shape().size() == 4) {
    walkRank4(buffer, [&](std::size_t index, std::int64_t offset) { values[index] = data[offset]; });
  } else {
    throw StateError::unsupportedStateLayout(name);
  }
  return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (snapshot.kBuffers.size() < static_cast<std::size_t>(layers_) ||
      snapshot.vBuffers.size() < static_cast<std::size_t>(layers_))
    throw PocketTTSError::processingFailed("State snapshot holds " + std::to_string(snapshot.kBuffers.size()) +
                                           " layers, the model " + std::to_string(layers_));
  for (int i = 0; i < layers_; ++i) {
    writeBuffer(state_.tensor(kName(i)), snapshot.kBuffers[static_cast<std::size_t>(i)], kName(i));
    writeBuffer(state_.tensor(vName(i)), snapshot.vBuffers[static_cast<std::size_t>(i)], vName(i));
  }
  position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
  std::lock_guard lock(mutex_);
  const std::vector<HalfBits> zeros(kBufferElements, 0);
  for (int i = 0; i < layers_; ++i) {
    writeBuffer(state_.tensor(kName(i)), zeros, kName(i));
    writeBuffer(state_.tensor(vName(i)), zeros, vName(i));
  }
  position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
  std::lock_guard lock(mutex_);
  Fp16Snapshot snapshot;
  for (int i = 0; i < layers_; ++i) {
    snapshot.kBuffers.push_back(readBuffer(state_.tensor(kName(i)), kName(i)));
    snapshot.vBuffers.push_back(readBuffer(state_.tensor(vName(i)), vName(i)));
  }
  snapshot.position = position_;
  return snapshot;
}

void PocketTtsStateEngine::prefill(const std::vector<float>& flatConditioning, int tokenCount, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  const auto flatCount = static_cast<std::int64_t>(flatConditioning.size());
  for (std::int64_t offset = 0; offset < tokenCount;) {
    const std::int64_t n = std::min<std::int64_t>(kWindow, tokenCount - offset);
    PocketTtsSynthesizer::requireCacheRoom(position_, n);
    pml::MultiArray conditioning = pml::MultiArray::make({1, kWindow, kStateRow}, pml::DataType::float32);
    const std::int64_t available = std::min(flatCount - offset * kStateRow, n * kStateRow);
    if (available > 0) std::copy_n(flatConditioning.begin() + offset * kStateRow, available, conditioning.dataAs<float>());
    const float count = static_cast<float>(n);
    pml::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", conditioning);
    inputs.set("valid_len", floatArray({1}, &count, 1));
    inputs.set("position", floatArray({1}, &position_, 1));
    const pml::DictionaryFeatureProvider outputs = models_.prefill.prediction(inputs, state_, {}, stop);
    const pml::MultiArray next = outputArray(outputs, "new_position");
    position_ = next && next.count() > 0 ? static_cast<float>(next.value(0)) : position_ + count;
    offset += n;
  }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                const std::vector<float>& noise,
                                                                std::stop_token stop) {
  std::lock_guard lock(mutex_);
  constexpr std::size_t kLatent = PocketTtsConstants::latentDim;
  if (sequence.size() < kLatent || noise.size() < kLatent)
    throw PocketTTSError::processingFailed("A frame needs 32 sequence and 32 noise values, got " +
                                           std::to_string(sequence.size()) + " and " + std::to_string(noise.size()));
  PocketTtsSynthesizer::requireCacheRoom(position_, 1);
  pml::DictionaryFeatureProvider inputs;
  inputs.set("sequence", floatArray({1, 1, kLatent}, sequence.data(), kLatent));
  inputs.set("latent_init", floatArray({1, kLatent}, noise.data(), kLatent));
  inputs.set("position", floatArray({1}, &position_, 1));
  const pml::DictionaryFeatureProvider outputs = models_.generate.prediction(inputs, state_, {}, std::move(stop));
  const pml::MultiArray latent = outputArray(outputs, "latent_final");
  if (!latent) throw StateError::missingOutput("latent_final");
  const pml::MultiArray eos = outputArray(outputs, "is_eos");
  if (!eos) throw StateError::missingOutput("is_eos");
  Frame frame{.latent = PocketTtsSynthesizer::readFloatArray(latent, kLatent, "latent_final"),
              .eosLogit = PocketTtsSynthesizer::readFloatArray(eos, 1, "is_eos").front()};
  position_ += 1;
  return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int layers) {
  if (snapshot.layers.size() != static_cast<std::size_t>(layers))
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  const std::int64_t length = snapshot.cacheSeqLen;
  if (length > PocketTtsConstants::kvCacheMaxLen || length < 0)
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(length) + " exceeds capacity " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen));
  const std::size_t half = static_cast<std::size_t>(length * kStateRow);
  Fp16Snapshot result;
  for (int i = 0; i < layers; ++i) {
    const std::vector<float>& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
    if (cache.size() != 2 * half)
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(cache.size()) + " floats, expected " +
                                             std::to_string(2 * half));
    std::vector<HalfBits> keys(kBufferElements, 0), values(kBufferElements, 0);
    platform::dsp::floatToHalf(cache.data(), keys.data(), half);
    platform::dsp::floatToHalf(cache.data() + half, values.data(), half);
    result.kBuffers.push_back(std::move(keys));
    result.vBuffers.push_back(std::move(values));
  }
  result.position = layers > 0 ? static_cast<float>(snapshot.layers.front().offset) : 0.0f;
  return result;
}

}  // namespace kestrelvox
