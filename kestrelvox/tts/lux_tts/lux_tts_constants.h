#pragma once

#include <array>
#include <cstdint>

// The fixed values of the LuxTTS engine: the prompt features, the fixed model
// shapes, the flow-matching schedule and the defaults offered to callers.
namespace kestrelvox::LuxTtsConstants {

// Prompt audio and its log-mel features.
inline constexpr int melSampleRate = 24000;
inline constexpr int outputSampleRate = 48000;
inline constexpr int nFFT = 1024;
inline constexpr int hopLength = 256;
inline constexpr int nMels = 100;
inline constexpr float logMelFloor = 1e-7f;
// Log-mel values times featScale are the decoder's feature scale.
inline constexpr float featScale = 0.1f;

// Fixed shapes of the compiled models.
inline constexpr int maxTokens = 256;
inline constexpr int maxFrames = 1024;
inline constexpr int featDim = 100;

// The flow-matching schedule.
inline constexpr int numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;

inline constexpr float defaultSpeed = 1.0f;
// A quieter prompt is raised to this RMS and its speech lowered back.
inline constexpr float targetRms = 0.1f;
inline constexpr double maxPromptSeconds = 5.0;

// Frame lengths of the two compiled vocoders, ascending.
inline constexpr std::array<int, 2> vocoderBuckets{282, 555};
// Output samples per generated frame at 48 kHz.
inline constexpr int hop48k = 512;

inline constexpr std::uint64_t defaultSeed = 42;

}  // namespace kestrelvox::LuxTtsConstants
