#pragma once

#include <cstddef>
#include <vector>

// Audio that carries one integer "frame code" (0 to 767) per frame of 1280
// samples (16 kHz) by default, which synthetic models read back. A coded frame holds
// 0.25 + code / 1024 in every sample, loud enough to count as speech by any
// energy measure; code 0 frames are silent (0.0). Any sample below 0.125
// reads as code 0, and noise under 0.0004 changes no code. Every value is
// exact in half precision too.
namespace test_support::audio {

inline constexpr std::size_t kSamplesPerCodedFrame = 1280;
inline constexpr int kMaxFrameCode = 767;

// Samples whose frames of `samplesPerFrame` carry `frameCodes`, zero-padded
// to `totalSamples` (no padding when it is smaller). Throws
// std::invalid_argument for a code outside 0...767.
std::vector<float> audioForFrameCodes(const std::vector<int>& frameCodes, std::size_t totalSamples = 240000,
                                      std::size_t samplesPerFrame = kSamplesPerCodedFrame);

// The code a sample carries.
int frameCodeOf(double sample);

}  // namespace test_support::audio
