#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

// Audio made at test time: tones, silence, files in the common containers,
// and things that only pretend to be audio.
namespace test_support::audio {

// amplitude * sin(2*pi*frequency*i/sampleRate + phase), computed in double.
std::vector<float> sine(double frequency, double sampleRate, std::size_t count, double amplitude = 0.5,
                        double phase = 0.0);
std::vector<float> silence(std::size_t count);
// Uniform noise in [-amplitude, amplitude], reproducible from `seed`.
std::vector<float> noise(std::size_t count, std::uint32_t seed, float amplitude = 0.5f);

enum class FileKind { wav16, wavFloat, caf16, flac16, oggVorbis };

// Writes `channels` (one vector per channel, equal lengths; none or empty
// ones give a zero-frame file) to `path`. Throws std::runtime_error on failure.
void writeAudioFile(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                    int sampleRate, FileKind kind);

// The bytes of a mono 16 kHz WAV file whose format chunk declares `tag` (1
// integer PCM, 3 float), `bits` per sample and `blockAlign`, followed by
// `dataBytes` bytes of a ramp: headers no writer would make.
std::string waveFileBytes(std::uint16_t tag, std::uint16_t bits, std::uint16_t blockAlign,
                          std::uint32_t dataBytes = 64);

// A float32 PCM buffer holding `channels` (non-interleaved unless asked).
platform::audio::PCMBuffer makeFloatBuffer(const std::vector<std::vector<float>>& channels, double sampleRate,
                                           bool interleaved = false);

// Amplitude and phase of `frequency` in `samples` by least squares (the
// analytic sine and cosine at that frequency), and the SNR in dB of the
// samples against that fitted sine.
struct ToneFit {
  double amplitude = 0;
  double snrDecibels = 0;
};
ToneFit fitTone(const std::vector<float>& samples, double frequency, double sampleRate, std::size_t skipEdges = 0);
// The frequency of the strongest DFT bin in [minHz, maxHz], refined by
// parabolic interpolation; direct DFT in double on a coarse grid.
double dominantFrequency(const std::vector<float>& samples, double sampleRate, double minHz, double maxHz,
                         double stepHz = 1.0);

}  // namespace test_support::audio

namespace test_support::audio {

// The frequency of the strongest bin of a Hann-windowed real FFT (through
// platform/dsp) of the first power-of-two block of `samples` (at most 65536),
// refined by parabolic interpolation of the log magnitudes. Throws
// std::invalid_argument for fewer than 1024 samples.
double spectralPeak(const std::vector<float>& samples, double sampleRate);

}  // namespace test_support::audio
