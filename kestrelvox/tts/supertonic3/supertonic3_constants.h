#pragma once

#include <array>
#include <string_view>

// The fixed values of the Supertonic-3 engine.
namespace kestrelvox::Supertonic3Constants {

// Audio and latent geometry; also the defaults of the model set's
// configuration.
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;

// The voice-style tensors: "style_ttl" is 1 × 50 × 256, "style_dp" 1 × 8 × 16.
inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;

inline constexpr int textEmbDim = 256;
// Every encoded text row holds this many Unicode scalars.
inline constexpr int textTFixed = 128;

inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;

// Chunk limits in perceived characters.
inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;

// The accepted language codes, compared exactly; the order is the one the
// unsupported-language message lists them in.
inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};

// Languages whose texts are cut at the shorter chunk limit.
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

bool isAvailableLanguage(std::string_view code);
bool isCJKLanguage(std::string_view code);

}  // namespace kestrelvox::Supertonic3Constants
