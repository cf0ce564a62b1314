#include "test_support/audio/frame_codes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace test_support::audio {
namespace {

constexpr double kCodeBase = 0.25;
constexpr double kCodeScale = 1024.0;

}  // namespace

std::vector<float> audioForFrameCodes(const std::vector<int>& frameCodes, std::size_t totalSamples,
                                      std::size_t samplesPerFrame) {
  const std::size_t frame = samplesPerFrame;
  std::vector<float> samples(std::max(totalSamples, frameCodes.size() * frame), 0.0f);
  for (std::size_t f = 0; f < frameCodes.size(); ++f) {
    const int code = frameCodes[f];
    if (code < 0 || code > kMaxFrameCode) {
      throw std::invalid_argument("Frame code " + std::to_string(code) + " is outside 0..767");
    }
    const float value = code == 0 ? 0.0f : static_cast<float>(kCodeBase + code / kCodeScale);
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(f * frame),
              samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * frame), value);
  }
  return samples;
}

int frameCodeOf(double sample) {
  return sample < kCodeBase / 2 ? 0 : static_cast<int>(std::lround((sample - kCodeBase) * kCodeScale));
}

}  // namespace test_support::audio
