#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support::audio {

// Writes `samples` as the engine's 16-bit mono WAV file at `file` and reads
// its header back with sox's soxi: what soxi reads otherwise than written
// (rate, channels, sample count), one description each; empty when it
// reads what was written.
std::vector<std::string> soxWavMismatches(const std::vector<float>& samples, int sampleRate,
                                          const std::filesystem::path& file);

}  // namespace test_support::audio
