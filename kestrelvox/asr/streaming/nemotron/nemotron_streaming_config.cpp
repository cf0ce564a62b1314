#include "kestrelvox/asr/streaming/nemotron/nemotron_streaming_config.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/json_values.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace {

using json_values::integerOr;

std::vector<std::int64_t> shapeOr(const nlohmann::json& object, const char* key, std::vector<std::int64_t> fallback) {
  return json_values::integerArray(object, key).value_or(std::move(fallback));
}

}  // namespace

NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& metadataFile) {
  const nlohmann::json document = platform::sys::parseJson(platform::sys::readFile(metadataFile));
  if (!document.is_object() && !document.is_array()) {
    // A JSON text is an object or an array; a bare value is a parse error.
    throw nlohmann::json::parse_error::create(
        101, 1, "syntax error: the top level of " + metadataFile.string() + " is not an object or an array", nullptr);
  }
  if (!document.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  sampleRate = integerOr(document, "sample_rate", 16000);
  melFeatures = integerOr(document, "mel_features", 128);
  chunkMelFrames = integerOr(document, "chunk_mel_frames", 112);
  chunkMs = integerOr(document, "chunk_ms", 1120);
  preEncodeCache = integerOr(document, "pre_encode_cache", 9);
  totalMelFrames = integerOr(document, "total_mel_frames", 121);
  vocabSize = integerOr(document, "vocab_size", 1024);
  blankIdx = integerOr(document, "blank_idx", 1024);
  encoderDim = integerOr(document, "encoder_dim", 1024);
  decoderHidden = integerOr(document, "decoder_hidden", 640);
  decoderLayers = integerOr(document, "decoder_layers", 2);
  cacheChannelShape = shapeOr(document, "cache_channel_shape", {1, 24, 70, 1024});
  cacheTimeShape = shapeOr(document, "cache_time_shape", {1, 24, 1024, 8});
}

}  // namespace kestrelvox
