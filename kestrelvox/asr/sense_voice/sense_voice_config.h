#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Fixed values of the SenseVoice CTC recognizer and its encoder precisions.
namespace kestrelvox {

struct SenseVoiceConfig {
  SenseVoiceConfig() = delete;

  static constexpr int featureDim = 560;
  // Frame lengths of the encoder's input, ascending.
  static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
  // Output positions the encoder puts in front of the frames.
  static constexpr int numQueryTokens = 4;
  static constexpr int blankId = 0;
  static constexpr std::int32_t defaultLanguage = 0;
  static constexpr std::int32_t defaultTextNorm = 15;
  static constexpr int sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;
  static constexpr int maxFrames = 1800;

  // The first bucket that holds `frames`; the largest bucket (not the count)
  // when none does, and the smallest for counts of 0 or below.
  static int pickBucket(int frames);
};

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

// "fp16", "int8", "fp32".
std::string_view toString(SenseVoiceEncoderPrecision precision);
// Exact, case-sensitive.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromString(std::string_view rawValue);

}  // namespace kestrelvox
