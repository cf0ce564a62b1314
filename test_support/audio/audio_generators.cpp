#include "test_support/audio/audio_generators.h"

#include <sndfile.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/dsp/fft/fft.h"

namespace test_support::audio {

std::vector<float> sine(double frequency, double sampleRate, std::size_t count, double amplitude, double phase) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate + phase));
  }
  return out;
}

std::vector<float> silence(std::size_t count) { return std::vector<float>(count, 0.0f); }

std::string waveFileBytes(std::uint16_t tag, std::uint16_t bits, std::uint16_t blockAlign, std::uint32_t dataBytes) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  constexpr std::uint32_t kRate = 16000;
  bytes += "RIFF";
  put(4 + 8 + 16 + 8 + dataBytes, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(tag, 2);
  put(1, 2);
  put(kRate, 4);
  put(kRate * blockAlign, 4);
  put(blockAlign, 2);
  put(bits, 2);
  bytes += "data";
  put(dataBytes, 4);
  for (std::uint32_t i = 0; i < dataBytes; ++i) bytes += static_cast<char>(i * 37);
  return bytes;
}

std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(count);
  for (auto& v : out) v = dist(rng);
  return out;
}

void writeAudioFile(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                    int sampleRate, FileKind kind) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels.empty() ? 1 : static_cast<int>(channels.size());
  switch (kind) {
    case FileKind::wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case FileKind::wavFloat: info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
    case FileKind::caf16: info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16; break;
    case FileKind::flac16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case FileKind::oggVorbis: info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
  }
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error("Cannot write " + path.string() + ": " + sf_strerror(nullptr));
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<float> interleaved(frames * static_cast<std::size_t>(info.channels));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (std::size_t i = 0; i < frames; ++i) interleaved[i * channels.size() + c] = channels[c][i];
  }
  const sf_count_t written = frames ? sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) : 0;
  sf_close(file);
  if (written != static_cast<sf_count_t>(frames)) throw std::runtime_error("Short write to " + path.string());
}

platform::audio::PCMBuffer makeFloatBuffer(const std::vector<std::vector<float>>& channels, double sampleRate,
                                           bool interleaved) {
  const auto count = static_cast<std::uint32_t>(channels.size());
  const auto frames = static_cast<std::uint32_t>(channels.empty() ? 0 : channels[0].size());
  auto format = platform::audio::AudioFormat::make(platform::audio::AudioCommonFormat::pcmFloat32, sampleRate, count,
                                                   interleaved);
  if (!format) throw std::invalid_argument("makeFloatBuffer: bad format");
  auto buffer = platform::audio::PCMBuffer::make(*format, frames);
  if (!buffer) throw std::runtime_error("makeFloatBuffer: allocation failed");
  float* const* planes = buffer->floatChannelData();
  for (std::uint32_t c = 0; c < count; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      if (interleaved) {
        planes[0][i * count + c] = channels[c][i];
      } else {
        planes[c][i] = channels[c][i];
      }
    }
  }
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

ToneFit fitTone(const std::vector<float>& samples, double frequency, double sampleRate, std::size_t skipEdges) {
  if (samples.size() <= 2 * skipEdges) return {};
  // Least squares on [sin, cos]: solve the 2x2 normal equations.
  double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0;
  const std::size_t end = samples.size() - skipEdges;
  for (std::size_t i = skipEdges; i < end; ++i) {
    const double angle = 2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate;
    const double s = std::sin(angle), c = std::cos(angle), y = samples[i];
    ss += s * s; cc += c * c; sc += s * c; sy += s * y; cy += c * y;
  }
  const double det = ss * cc - sc * sc;
  const double a = (sy * cc - cy * sc) / det;
  const double b = (cy * ss - sy * sc) / det;
  double signal = 0, error = 0;
  for (std::size_t i = skipEdges; i < end; ++i) {
    const double angle = 2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate;
    const double fitted = a * std::sin(angle) + b * std::cos(angle);
    signal += fitted * fitted;
    error += (samples[i] - fitted) * (samples[i] - fitted);
  }
  ToneFit fit;
  fit.amplitude = std::hypot(a, b);
  fit.snrDecibels = 10.0 * std::log10(signal / std::max(error, 1e-300));
  return fit;
}

double dominantFrequency(const std::vector<float>& samples, double sampleRate, double minHz, double maxHz,
                         double stepHz) {
  auto power = [&](double f) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double angle = 2.0 * M_PI * f * static_cast<double>(i) / sampleRate;
      re += samples[i] * std::cos(angle);
      im -= samples[i] * std::sin(angle);
    }
    return re * re + im * im;
  };
  double best = minHz, bestPower = -1;
  for (double f = minHz; f <= maxHz; f += stepHz) {
    const double p = power(f);
    if (p > bestPower) {
      bestPower = p;
      best = f;
    }
  }
  const double left = power(best - stepHz), right = power(best + stepHz);
  const double denominator = left - 2 * bestPower + right;
  if (denominator == 0) return best;
  return best + 0.5 * stepHz * (left - right) / denominator;
}

}  // namespace test_support::audio

namespace test_support::audio {

double spectralPeak(const std::vector<float>& samples, double sampleRate) {
  if (samples.size() < 1024) throw std::invalid_argument("spectralPeak needs at least 1024 samples");
  std::size_t n = 1024;
  while (n * 2 <= samples.size() && n < 65536) n *= 2;
  auto fft = platform::dsp::FFT::create(n);
  std::vector<float> windowed(n), re(n / 2 + 1), im(n / 2 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    windowed[i] = samples[i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / n));
  }
  fft->forwardReal(windowed.data(), re.data(), im.data());
  std::vector<double> level(n / 2 + 1);
  for (std::size_t k = 0; k < level.size(); ++k) {
    level[k] = std::log(static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k] + 1e-30);
  }
  std::size_t best = 1;
  for (std::size_t k = 1; k + 1 < level.size(); ++k) {
    if (level[k] > level[best]) best = k;
  }
  const double left = level[best - 1], centre = level[best], right = level[best + 1];
  const double denominator = left - 2 * centre + right;
  const double offset = denominator == 0 ? 0 : 0.5 * (left - right) / denominator;
  return (static_cast<double>(best) + offset) * sampleRate / static_cast<double>(n);
}

}  // namespace test_support::audio
