#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The numbers the PocketTTS model family was built with, and its language
// packs.
namespace kestrelvox {

namespace PocketTtsConstants {

// Sample rate of all generated audio, in Hz.
inline constexpr int audioSampleRate = 24000;
// Samples one generated frame decodes to (80 ms).
inline constexpr int samplesPerFrame = 1920;
// Width of one acoustic latent.
inline constexpr int latentDim = 32;
// Width of the flow-LM transformer output the flow decoder takes.
inline constexpr int transformerDim = 1024;
// Rows of the text embedding table.
inline constexpr int vocabSize = 4001;
// Width of one text embedding row and of one conditioning token.
inline constexpr int embeddingDim = 1024;
// Flow-decoding steps of the model; the fused decoder runs them in one call.
inline constexpr int numLsdSteps = 8;
// Most conditioning tokens one prefill call takes.
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
// A step whose end-of-speech logit is strictly greater ends the chunk.
inline constexpr float eosThreshold = -4.0f;
// Frames after the end of speech of a short chunk, and of any other.
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
// Added to the frames after the end of speech by the generation loops.
inline constexpr int extraFramesAfterDetection = 2;
// A chunk with fewer words is short.
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int maxTokensPerChunk = 50;
// Positions of the transformer's key-value cache.
inline constexpr int kvCacheMaxLen = 512;
inline constexpr std::string_view defaultVoice = "alba";
// Most frames an audio voice prompt holds.
inline constexpr int voicePromptLength = 125;
inline constexpr std::string_view defaultModelsSubdirectory = "Models";

}  // namespace PocketTtsConstants

// The language packs the engine can load. French exists only as a
// 24-layer pack.
enum class PocketTtsLanguage {
  english,
  french24L,
  german,
  german24L,
  italian,
  italian24L,
  portuguese,
  portuguese24L,
  spanish,
  spanish24L,
};

namespace PocketTtsLanguages {
inline constexpr std::array<PocketTtsLanguage, 10> allCases{
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L,
};
}  // namespace PocketTtsLanguages

// The raw value: "english", "french_24l", ...
std::string_view toString(PocketTtsLanguage language);
// An exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromString(std::string_view rawValue);
// The pack's folder in the model repository: "v2.1/" and the raw value.
std::string repoSubdirectory(PocketTtsLanguage language);
// Transformer layers of the pack's models, and so key-value cache layers.
int transformerLayers(PocketTtsLanguage language);

}  // namespace kestrelvox
