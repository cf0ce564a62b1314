#pragma once

#include <array>
#include <cstdint>

#include "kestrelvox/download/canary_precision.h"

// Fixed values of the Canary encoder-decoder recognizer. `melDim`,
// `melFrames`, `vocabSize`, `padId` and `bosId` describe the models for
// callers; nothing here is driven by them.
namespace kestrelvox {

struct CanaryConfig {
  CanaryConfig() = delete;

  static constexpr int sampleRate = 16000;
  // One 15-second window: the preprocessor's fixed input length.
  static constexpr int maxSamples = 240000;
  static constexpr double chunkOverlapSeconds = 3.0;
  static constexpr int chunkOverlapSamples = 48000;
  static constexpr int melDim = 128;
  static constexpr int melFrames = 1501;
  static constexpr int encoderHidden = 1024;
  static constexpr int encoderFrames = 188;
  // The decoder's sequence length when its model declares none.
  static constexpr int maxDecoderSteps = 128;
  static constexpr int vocabSize = 16384;
  static constexpr int eosId = 3;
  static constexpr int padId = 2;
  static constexpr int bosId = 4;
  // English transcription with punctuation.
  static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

// Every precision in case order.
inline constexpr std::array<CanaryPrecision, 3> allCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16,
                                                                     CanaryPrecision::int8};

}  // namespace kestrelvox
