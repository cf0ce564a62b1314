#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform::dsp {
class FFT;
}

// The Cohere family's audio front end: pre-emphasis, centred zero padding,
// symmetric Hann window, magnitude spectrum raised to a power, Slaney mel
// filter bank, natural log, per-row mean and variance normalisation over the
// frames that carry audio.
namespace kestrelvox {

class CohereMelSpectrogram {
 public:
  // Every field is required: there are no defaults. cohereModelConfig()
  // holds the values the Cohere encoder was trained with.
  struct Config {
    std::int64_t sampleRate;
    std::int64_t winLength;
    std::int64_t hopLength;
    std::int64_t nMels;
    float fMin;
    float fMax;
    // 0 turns pre-emphasis off.
    float preemph;
    float magPower;
    float logZeroGuard;
    float cmvnEpsilon;

    friend bool operator==(const Config&, const Config&) = default;
  };

  // The front end of the Cohere model: an FFT of 512 over a 400-sample
  // window, power spectrum, a 2^-24 guard before the logarithm.
  static Config cohereModelConfig();

  struct Output {
    // nMels rows, one value per frame in each.
    std::vector<std::vector<float>> mel;
    std::int64_t validFrames = 0;
  };

  struct FixedWidth {
    std::vector<std::vector<float>> mel;
    std::int64_t featureLength = 0;
  };

  // Throws std::invalid_argument for a sampleRate or hopLength below 1 or an
  // nMels below 1, and std::runtime_error ("vDSP.FFT setup failed for n=...")
  // when no FFT of the needed size can be made.
  explicit CohereMelSpectrogram(const Config& config);
  ~CohereMelSpectrogram();
  CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
  CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

  // Audio of any length, including none, gives a matrix of
  // (count / hopLength + 1) frames for an even FFT size; every frame from
  // validFrames on is 0. Safe to call from several threads.
  Output compute(std::span<const float> audio) const;

  // max(count, 0) / hopLength, rounded down.
  std::int64_t validFrameCount(std::int64_t samples) const;

  // Fits a matrix to fixedFrames columns: longer rows are cut, shorter ones
  // extended with zeros. featureLength is min(validFrames, fixedFrames). A
  // matrix without rows comes back unchanged with featureLength 0.
  static FixedWidth padOrTruncate(std::vector<std::vector<float>> mel, std::int64_t validFrames,
                                  std::int64_t fixedFrames);

  const Config& config() const { return config_; }
  std::int64_t nFFT() const { return nFFT_; }
  // nFFT values: the window centred in an FFT-sized frame.
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  // nMels rows of nFFT / 2 + 1 weights, one row after the other.
  const std::vector<float>& melFilter() const { return melFilter_; }

 private:
  static std::vector<float> slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT, std::int64_t nMels, float fMin,
                                            float fMax);

  Config config_;
  std::int64_t nFFT_ = 1;
  std::vector<float> paddedWindow_;
  std::vector<float> melFilter_;
  // Where the window's non-zero span sits in the frame.
  std::int64_t windowStart_ = 0;
  std::int64_t windowEnd_ = 0;
  // The transform keeps scratch space of its own, so calls from different
  // threads take turns with it; everything else is per call.
  std::unique_ptr<platform::dsp::FFT> fftSetup_;
  mutable std::mutex fftMutex_;
};

}  // namespace kestrelvox
