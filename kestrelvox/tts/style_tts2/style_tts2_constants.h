#pragma once

#include <array>
#include <cstdint>

// The fixed values of the StyleTTS2 engine.
namespace kestrelvox::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
// Removed from the end of every synthesized piece.
inline constexpr int tailTrimSamples = 50;
// Token-axis length of the base text-context and sampler models.
inline constexpr int defaultBertTokens = 57;
// Token-axis lengths of the bucketed models, ascending.
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
// The longest phoneme piece synthesized in one pass: one position of the
// largest bucket stays for the leading pad token.
inline constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;

// The reference mel spectrogram.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

// The diffusion schedule; the fused sampler takes diffusionSteps − 1
// auxiliary noise blocks.
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

// Weights of the sampled style in the acoustic and the prosodic half.
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
// The first refSplit values are the acoustic half, the rest the prosodic.
inline constexpr int refSplit = 128;
// Frame-expanded features move one frame before the last stages.
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace kestrelvox::StyleTTS2Constants
