#pragma once

#include <array>
#include <optional>
#include <string_view>

// Fixed values of the Paraformer recognizer and its model precisions.
namespace kestrelvox {

struct ParaformerConfig {
  ParaformerConfig() = delete;

  static constexpr int featureDim = 560;
  static constexpr int encoderDim = 512;
  // Frame lengths of the encoder's input, ascending.
  static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
  // The most encoder frames and tokens one transcription uses.
  static constexpr int decoderEncFrames = 512;
  static constexpr int decoderMaxTokens = 128;
  static constexpr int blankId = 0;
  static constexpr int sosId = 1;
  static constexpr int eosId = 2;
  static constexpr float cifThreshold = 1.0f;
  // Weight of the virtual frame after the last encoder frame.
  static constexpr float cifTailThreshold = 0.45f;
  static constexpr int sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;

  // The first bucket that holds `frames`; the largest bucket (not the count)
  // when none does, and the smallest for counts of 0 or below.
  static int pickEncoderBucket(int frames);
};

enum class ParaformerPrecision { fp16, int8 };

// "fp16", "int8".
std::string_view toString(ParaformerPrecision precision);
// Exact, case-sensitive.
std::optional<ParaformerPrecision> paraformerPrecisionFromString(std::string_view rawValue);

}  // namespace kestrelvox
