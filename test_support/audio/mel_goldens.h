#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Log-mel features of the synthesizers' prompt front ends computed by numpy
// from their definitions (testdata/tts_mel/gen_goldens.py), for the
// extractors' tests to compare with.
namespace test_support::audio {

// The input of every golden case: `count` samples of a fixed linear
// congruential sequence in [-0.5, 0.5), each a multiple of 2^-23 (the same
// numbers in the script and here).
std::vector<float> melGoldenSignal(std::size_t count);

struct MelGolden {
  std::size_t samples = 0;
  std::int64_t frames = 0;
  std::int64_t bands = 0;
  std::vector<float> mel;  // in the extractor's own layout
};

// The named case ("lux_tts_1500", "style_tts2_900", ...). Throws
// std::runtime_error when the file or the case is missing.
MelGolden melGolden(const std::string& name);

}  // namespace test_support::audio
