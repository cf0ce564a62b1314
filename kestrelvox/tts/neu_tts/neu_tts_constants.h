#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The fixed values of the NeuTTS engine. The preset speakers are not listed
// here: they are the reference files the model repository ships (see
// NeuTtsModels::speakers).
namespace kestrelvox::NeuTtsConstants {

inline constexpr int sampleRate = 24000;
// Audio samples per codec code (50 codes per second).
inline constexpr int hopLength = 480;
// Codec codes 0 ... 65535; the speech token of code c is "<|speech_0|>" + c.
inline constexpr std::int64_t codebookSize = 65536;
// The prefill model's fixed token window, and the longest prompt accepted.
inline constexpr int prefillLength = 768;
// Positions of the language model's key/value cache.
inline constexpr int maxContext = 2048;
// Most codes the codec decoder takes in one call.
inline constexpr int maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr int topK = 50;
// Tokens generated before the end-of-speech token may be chosen.
inline constexpr int minNewTokens = 50;

inline constexpr std::array<std::string_view, 7> emotions{"angry", "disgusted", "fearful", "happy",
                                                          "neutral", "sad", "surprised"};
inline constexpr std::string_view defaultEmotion = "neutral";

inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;
// Values of one layer's key (or value) cache.
inline constexpr std::int64_t layerCacheSize = std::int64_t{kvHeads} * maxContext * headDim;

}  // namespace kestrelvox::NeuTtsConstants
