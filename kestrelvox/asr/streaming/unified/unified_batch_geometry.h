#pragma once

#include <cstdint>

#include "kestrelvox/asr/streaming/unified/unified_config.h"

// The offline window lengths, computed where they are used rather than stored.
namespace kestrelvox::unified_batch {

// 15 seconds rounded down to whole encoder frames.
inline std::int64_t windowSamples(const UnifiedConfig& config) {
  return 15 * config.sampleRate / config.frameSamples * config.frameSamples;
}

// The buffer handed to the mel front end: the full 15 seconds, so every
// window ends in zeros and the encoder always sees one input shape.
inline std::int64_t bufferSamples(const UnifiedConfig& config) { return 15 * config.sampleRate; }

}  // namespace kestrelvox::unified_batch
