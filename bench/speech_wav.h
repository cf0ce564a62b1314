#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/parakeet/synthetic_parakeet.h"

namespace bench {

// A 16-bit mono WAV of `seconds` at 16 kHz whose encoder frame f (80 ms)
// carries the tone code codeAt(f), written a block at a time so that making
// it does not itself take the memory being measured. An existing file of the
// same length is reused.
template <typename CodeAt>
std::filesystem::path writeSpeechWav(const std::filesystem::path& folder, int seconds, CodeAt codeAt) {
  const std::filesystem::path path = folder / ("speech-" + std::to_string(seconds) + ".wav");
  if (std::filesystem::exists(path)) return path;
  const std::int64_t frames = static_cast<std::int64_t>(seconds) * 16000 / 1280;  // whole encoder frames of 80 ms
  constexpr std::int64_t kBlockFrames = 1000;
  std::vector<std::int16_t> pcm;
  std::vector<int> codes;
  for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
    codes.clear();
    for (std::int64_t f = first; f < std::min(frames, first + kBlockFrames); ++f) codes.push_back(codeAt(f));
    for (const float v : test_support::parakeet::audioForFrameCodes(codes, 0))
      pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
  }
  // The header states the samples written: whole frames fall short of the
  // nominal length, and a reader warns of a file cut short otherwise.
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out << "data";
  u32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  return path;
}

}  // namespace bench
