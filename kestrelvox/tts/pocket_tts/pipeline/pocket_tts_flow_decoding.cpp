// Flow decoding, seeded noise, text embeddings and the flow-LM's small
// arrays, for PocketTtsSynthesizer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_arrays.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {
namespace {

namespace pml = platform::ml;
using pocket_tts_arrays::floatArray;

constexpr int kLatentDim = PocketTtsConstants::latentDim;
constexpr int kTransformerDim = PocketTtsConstants::transformerDim;
constexpr int kEmbeddingDim = PocketTtsConstants::embeddingDim;


void requireValues(const std::vector<float>& values, std::size_t count, std::string_view what) {
  if (values.size() < count)
    throw PocketTTSError::processingFailed(std::string(what) + " holds " + std::to_string(values.size()) + " values, " +
                                           std::to_string(count) + " needed");
}

}  // namespace

std::vector<float> PocketTtsSynthesizer::readFloatArray(const pml::MultiArray& array, std::int64_t count,
                                                        std::string_view what) {
  if (count <= 0) return {};
  const std::int64_t available = array ? array.count() : 0;
  if (available < count)
    throw PocketTTSError::processingFailed(std::string(what) + " holds " + std::to_string(available) + " values, " +
                                           std::to_string(count) + " needed");
  std::vector<float> values(static_cast<std::size_t>(count));
  if (array.dataType() == pml::DataType::float32 && array.isContiguous()) {
    std::copy_n(array.dataAs<const float>(), values.size(), values.begin());
  } else {
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  }
  return values;
}

std::vector<float> PocketTtsSynthesizer::flowNoise(float temperature, SeededRNG& rng) {
  if (!std::isfinite(temperature) || temperature < 0)
    throw PocketTTSError::processingFailed("Temperature must be finite and not negative, got " +
                                           formatFloat(temperature));
  const float scale = std::sqrt(temperature);
  constexpr float kTwoPi = 6.2831855f;
  constexpr float kSmallest = std::numeric_limits<float>::denorm_min();
  std::vector<float> noise(kLatentDim);
  for (float& value : noise) {
    const float u1 = randomUnitFloat(rng, kSmallest, 1.0f);
    const float u2 = randomUnitFloat(rng, 0.0f, 1.0f);
    value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(kTwoPi * u2));
  }
  return noise;
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const pml::MultiArray& transformerOut, float temperature,
                                                    const pml::Model& model, SeededRNG& rng, std::stop_token stop) {
  const std::vector<float> noise = flowNoise(temperature, rng);
  const std::vector<float> transformer = readFloatArray(transformerOut, kTransformerDim, "Transformer output");
  pml::DictionaryFeatureProvider inputs;
  inputs.set("transformer_out", floatArray({1, kTransformerDim}, transformer.data(), transformer.size()));
  inputs.set("latent_init", floatArray({1, kLatentDim}, noise.data(), noise.size()));
  const pml::DictionaryFeatureProvider outputs = model.prediction(inputs, {}, std::move(stop));

  const std::set<std::string> names = outputs.featureNames();
  pml::MultiArray latent;
  if (!names.empty()) {
    const std::string& name = names.count("latent_final") ? std::string("latent_final") : *names.begin();
    if (const auto value = outputs.featureValue(name)) latent = value->multiArrayValue();
  }
  if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
  return readFloatArray(latent, kLatentDim, "Flow decoder latent");
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<std::int64_t>& tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
  const auto rows = static_cast<std::int64_t>(constants.textEmbedTable.size() / kEmbeddingDim);
  std::vector<std::vector<float>> embeddings;
  if (tokenIds.empty()) return embeddings;
  if (rows == 0) throw PocketTTSError::processingFailed("The text embedding table holds no row");
  embeddings.reserve(tokenIds.size());
  for (std::int64_t id : tokenIds) {
    if (id < 0 || id >= rows) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) + "), clamping");
      id = std::clamp<std::int64_t>(id, 0, rows - 1);
    }
    const auto begin = constants.textEmbedTable.begin() + id * kEmbeddingDim;
    embeddings.emplace_back(begin, begin + kEmbeddingDim);
  }
  return embeddings;
}

int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return static_cast<int>(static_cast<double>(words + 2) * 12.5);
}

pml::MultiArray PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
  requireValues(latent, kLatentDim, "Latent");
  return floatArray({1, 1, kLatentDim}, latent.data(), kLatentDim);
}

pml::MultiArray PocketTtsSynthesizer::createNaNSequence() {
  float nan;
  const std::uint32_t bits = 0x7FC00000u;
  std::memcpy(&nan, &bits, sizeof nan);
  const std::vector<float> values(kLatentDim, nan);
  return floatArray({1, 1, kLatentDim}, values.data(), values.size());
}

pml::MultiArray PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& bos) {
  requireValues(bos, kLatentDim, "BOS embedding");
  return floatArray({kLatentDim}, bos.data(), kLatentDim);
}

}  // namespace kestrelvox
