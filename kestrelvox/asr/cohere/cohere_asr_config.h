#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Fixed numbers of the Cohere Transcribe model (an encoder and a decoder
// with external key/value caches), its special tokens and its languages.
namespace kestrelvox {

struct CohereAsrConfig {
  CohereAsrConfig() = delete;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr float maxAudioSeconds = 35.0f;
  // One encoder window: maxAudioSeconds at sampleRate.
  static constexpr std::int64_t maxSamples = 560000;
  static constexpr float chunkOverlapSeconds = 5.0f;
  static constexpr float chunkHopSeconds = 30.0f;
  static constexpr std::int64_t vocabSize = 16384;
  static constexpr std::int64_t encoderHiddenSize = 1280;
  static constexpr std::int64_t decoderHiddenSize = 1024;
  static constexpr std::int64_t numEncoderLayers = 48;
  static constexpr std::int64_t numDecoderLayers = 8;
  static constexpr std::int64_t numDecoderHeads = 8;
  static constexpr std::int64_t headDim = 128;
  // Length of every key/value cache and the cap on decoder steps.
  static constexpr std::int64_t maxSeqLen = 108;
  static constexpr std::int64_t numMelBins = 128;

  // The audio front end: 10 ms hops at 16 kHz, so 3500 frames a window.
  struct MelSpec {
    MelSpec() = delete;
    static constexpr std::int64_t nFFT = 512;
    static constexpr std::int64_t hopLength = 160;
    static constexpr std::int64_t nMels = 128;
    static constexpr float fMin = 0.0f;
    static constexpr float fMax = 8000.0f;
    static constexpr float preemphasis = 0.97f;
  };

  struct SpecialTokens {
    SpecialTokens() = delete;
    static constexpr int unkToken = 0;
    static constexpr int noSpeechToken = 1;
    static constexpr int padToken = 2;
    // Generation stops when the decoder chooses it.
    static constexpr int eosToken = 3;
    static constexpr int startToken = 4;
    static constexpr int pnc = 5;
    static constexpr int startOfContext = 7;
    static constexpr int noitn = 9;
    static constexpr int notimestamp = 11;
    static constexpr int nodiarize = 13;
    static constexpr int emoUndefined = 16;
    static constexpr int wordBoundary = 13764;
  };

  // Declaration order is the order of allCases().
  enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
  };

  static const std::array<Language, 14>& allCases();
  // Exactly the lower-case two-letter codes; anything else gives none.
  static std::optional<Language> languageFromRawValue(std::string_view rawValue);
};

static_assert(CohereAsrConfig::maxSamples ==
              static_cast<std::int64_t>(CohereAsrConfig::sampleRate * CohereAsrConfig::maxAudioSeconds));
static_assert(CohereAsrConfig::chunkHopSeconds + CohereAsrConfig::chunkOverlapSeconds ==
              CohereAsrConfig::maxAudioSeconds);

// The two-letter code ("en", "fr", ...).
std::string_view toString(CohereAsrConfig::Language language);
std::string_view englishName(CohereAsrConfig::Language language);
int tokenId(CohereAsrConfig::Language language);
// The ten-id decoder prompt; the language token stands at the fifth and the
// sixth place. A new vector on every call, so callers may extend it.
std::vector<int> promptSequence(CohereAsrConfig::Language language);

}  // namespace kestrelvox
