#pragma once

#include <array>
#include <string_view>

// Fixed numbers of the Parakeet TDT front end and decoder.
namespace kestrelvox {

struct ASRConstants {
  ASRConstants() = delete;

  static constexpr int sampleRate = 16000;
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr int maxModelSamples = 240000;
  static constexpr double minimumAudioDurationSeconds = 0.3;
  static constexpr int melHopSize = 160;
  static constexpr int encoderSubsampling = 8;
  static constexpr int encoderHiddenSize = 1024;
  static constexpr int decoderHiddenSize = 640;
  static constexpr int samplesPerEncoderFrame = 1280;
  static constexpr double secondsPerEncoderFrame = 0.08;
  static constexpr double highWERThreshold = 0.15;
  // U+2581, the piece prefix that marks the start of a word.
  static constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";
  // Whether a vocabulary piece starts a new word: it begins with the
  // word-boundary marker or with a space.
  static constexpr bool startsWord(std::string_view piece) {
    return piece.starts_with(sentencePieceWordBoundary) || piece.starts_with(' ');
  }
  // The piece without a leading word-boundary marker.
  static constexpr std::string_view withoutWordBoundary(std::string_view piece) {
    return piece.starts_with(sentencePieceWordBoundary) ? piece.substr(sentencePieceWordBoundary.size()) : piece;
  }
  static constexpr int standardOverlapFrames = 25;
  static constexpr int duplicateFrameTolerance = 25;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  static constexpr std::array<int, 3> punctuationTokens{7883, 7952, 7948};

  static constexpr bool isPunctuationToken(int token) {
    for (int p : punctuationTokens) {
      if (p == token) return true;
    }
    return false;
  }

  // Sample count -> encoder frames, rounded up.
  static int calculateEncoderFrames(long long sampleCount);
  // 0.3 seconds of the rate, truncated toward zero.
  static int minimumRequiredSamples(int sampleRate);
};

}  // namespace kestrelvox
