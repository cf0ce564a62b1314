#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/dsp/blas.h"
#include "kestrelvox/shared/base/json_values.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kMelHop = 160;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return a < 0 ? kInt64Min : kInt64Max;
}

using json_values::integerArray;
using json_values::integerOr;
using json_values::integralNumber;

std::optional<std::map<std::string, std::int64_t, std::less<>>> integerObject(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return std::nullopt;
  std::map<std::string, std::int64_t, std::less<>> values;
  for (const auto& [name, element] : found->items()) {
    const auto value = integralNumber(element);
    if (!value) return std::nullopt;
    values.emplace(name, *value);
  }
  return values;
}

// Splits once at the first "-", leaving empty pieces out: "-de-AT"
// gives de and AT, "de--AT" gives de and -AT, "de-" gives de alone.
std::vector<std::string_view> splitOnceAtHyphen(std::string_view code) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '-') continue;
    const bool appended = i > start;
    if (appended) pieces.push_back(code.substr(start, i - start));
    start = i + 1;
    if (appended) break;
  }
  if (start < code.size()) pieces.push_back(code.substr(start));
  return pieces;
}

}  // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(const std::filesystem::path& metadataFile) {
  const json document = platform::sys::parseJson(platform::sys::readFile(metadataFile));
  if (!document.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");

  // Two defaults derive from the chunk's frames, so it comes first.
  chunkMelFrames = integerOr(document, "chunk_mel_frames", 112);
  sampleRate = integerOr(document, "sample_rate", 16000);
  melFeatures = integerOr(document, "mel_features", 128);
  chunkMs = integerOr(document, "chunk_ms", saturatingMultiply(chunkMelFrames, 10));
  preEncodeCache = integerOr(document, "pre_encode_cache", 9);
  // The derived default adds the model's fixed cache of 9 frames, whatever
  // "pre_encode_cache" says.
  totalMelFrames = integerOr(document, "total_mel_frames", saturatingAdd(chunkMelFrames, 9));
  vocabSize = integerOr(document, "vocab_size", 13087);
  blankIdx = integerOr(document, "blank_idx", vocabSize);
  encoderDim = integerOr(document, "encoder_dim", 1024);
  decoderHidden = integerOr(document, "decoder_hidden", 640);
  decoderLayers = integerOr(document, "decoder_layers", 2);
  if (auto shape = integerArray(document, "cache_channel_shape")) cacheChannelShape = std::move(*shape);
  if (auto shape = integerArray(document, "cache_time_shape")) cacheTimeShape = std::move(*shape);
  numPrompts = integerOr(document, "num_prompts", 128);
  defaultPromptId = integerOr(document, "default_prompt_id", 101);
  if (auto prompts = integerObject(document, "prompt_dictionary")) promptDictionary = std::move(*prompts);
  if (auto tags = integerArray(document, "lang_tag_token_ids")) {
    langTagTokenIds = std::set<std::int64_t>(tags->begin(), tags->end());
  }
}

std::int64_t NemotronMultilingualStreamingConfig::chunkSamples() const {
  return saturatingMultiply(chunkMelFrames, kMelHop);
}

std::int64_t NemotronMultilingualStreamingConfig::promptId(std::optional<std::string_view> language) const {
  if (!language || language->empty()) return defaultPromptId;
  const auto lookup = [this](std::string_view code) -> std::optional<std::int64_t> {
    const auto found = promptDictionary.find(code);
    if (found == promptDictionary.end()) return std::nullopt;
    return found->second;
  };
  if (const auto id = lookup(*language)) return *id;
  std::string replaced(*language);
  for (char& c : replaced) {
    if (c == '_') c = '-';
  }
  if (const auto id = lookup(replaced)) return *id;
  // Language codes are ASCII; case mapping leaves other bytes alone.
  const std::vector<std::string_view> pieces = splitOnceAtHyphen(replaced);
  if (pieces.size() == 2) {
    if (const auto id = lookup(lowercasedAscii(pieces[0]) + "-" + uppercasedAscii(pieces[1]))) return *id;
  }
  if (!pieces.empty()) {
    if (const auto id = lookup(lowercasedAscii(pieces[0]))) return *id;
  }
  return defaultPromptId;
}

void NemotronMultilingualStreamingConfig::checkStreamingGeometry() const {
  const auto refuse = [](const std::string& key, std::int64_t value, const std::string& rule) {
    throw ASRError::processingFailed("metadata.json: " + key + " " + std::to_string(value) + " " + rule);
  };
  if (chunkMelFrames < 1) refuse("chunk_mel_frames", chunkMelFrames, "is below 1");
  if (chunkMelFrames > kInt64Max / kMelHop) refuse("chunk_mel_frames", chunkMelFrames, "overflows the chunk's samples");
  if (melFeatures < 1) refuse("mel_features", melFeatures, "is below 1");
  if (preEncodeCache < 0) refuse("pre_encode_cache", preEncodeCache, "is below 0");
  if (totalMelFrames < 1) refuse("total_mel_frames", totalMelFrames, "is below 1");
  if (totalMelFrames < preEncodeCache) {
    refuse("total_mel_frames", totalMelFrames, "is below pre_encode_cache " + std::to_string(preEncodeCache));
  }
  using platform::dsp::fitsInt32;
  if (!fitsInt32(blankIdx)) refuse("blank_idx", blankIdx, "does not fit 32 bits");
  if (!fitsInt32(defaultPromptId)) refuse("default_prompt_id", defaultPromptId, "does not fit 32 bits");
}

}  // namespace kestrelvox
