#include "kestrelvox/shared/audio/audio_wav.h"

#include <cmath>
#include <stdexcept>

namespace kestrelvox {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void putText(std::vector<std::uint8_t>& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

constexpr double kTwoTo32 = 4294967296.0;

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
  if (!std::isfinite(sampleRate) || sampleRate < 0 || 2.0 * sampleRate >= kTwoTo32) {
    throw std::invalid_argument("AudioWAV: sample rate does not fit a WAV header");
  }
  const std::uint64_t dataBytes = 2 * static_cast<std::uint64_t>(samples.size());
  if (36 + dataBytes >= static_cast<std::uint64_t>(kTwoTo32)) {
    throw std::invalid_argument("AudioWAV: too many samples for a WAV file");
  }

  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  const bool scale = normalize && peak > 0;

  std::vector<std::uint8_t> out;
  out.reserve(44 + dataBytes);
  out.resize(44);
  for (float x : samples) {
    if (scale) x = x / peak;
    float v;
    if (x >= 1.0f || std::isnan(x)) {
      v = 32767.0f;
    } else {
      v = std::max(x, -1.0f) * 32767.0f;
    }
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }

  std::vector<std::uint8_t> header;
  header.reserve(44);
  putText(header, "RIFF");
  put32(header, static_cast<std::uint32_t>(36 + dataBytes));
  putText(header, "WAVE");
  putText(header, "fmt ");
  put32(header, 16);
  put16(header, 1);
  put16(header, 1);
  put32(header, static_cast<std::uint32_t>(sampleRate));
  put32(header, static_cast<std::uint32_t>(2.0 * sampleRate));
  put16(header, 2);
  put16(header, 16);
  putText(header, "data");
  put32(header, static_cast<std::uint32_t>(dataBytes));
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

}  // namespace kestrelvox
