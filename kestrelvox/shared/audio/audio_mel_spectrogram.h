#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::dsp {
class FFT;
}

// Log-mel features of mono audio: Hann window, unscaled DFT power spectrum,
// area-normalised triangular mel filters on the Slaney scale, natural log.
// Every step runs in single precision.
//
// One instance per feature extractor; the flat operations reuse the
// instance's scratch buffers, so use an instance from one thread at a time.
namespace kestrelvox {

class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  struct FlatResult {
    std::vector<float> mel;
    std::int64_t melLength = 0;  // frames computed
    std::int64_t numFrames = 0;  // frames held (a multiple of padTo)
  };
  struct NestedResult {
    std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][frames]
    std::int64_t melLength = 0;
  };

  // The defaults are the standard configuration of the recognizers. Throws
  // std::invalid_argument for a configuration outside the model: a sample
  // rate, nMels, nFFT, winLength or hopLength below 1, or winLength > nFFT.
  // padTo below 2 means 1.
  explicit AudioMelSpectrogram(std::int64_t sampleRate = 16000, std::int64_t nMels = 128, std::int64_t nFFT = 512,
                               std::int64_t hopLength = 160, std::int64_t winLength = 400, float preemph = 0.97f,
                               std::int64_t padTo = 1, float logFloor = 5.9604645e-8f,
                               LogFloorMode logFloorMode = LogFloorMode::additive, bool windowPeriodic = false);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  // `lastAudioSample` is the raw sample just before audio[0] (0 when there
  // is none), so pre-emphasis runs on across chunks without a seam.

  // Mel-major: band m of frame t at m * numFrames + t. Centre padding.
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
  // Frame-major: band m of frame t at t * nMels + m. An expected frame count
  // replaces the one the padding mode gives.
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                   PaddingMode paddingMode = PaddingMode::center,
                                   std::optional<std::int64_t> expectedFrameCount = std::nullopt);

  // The same results written into `result`, whose buffer is reused: a
  // caller that computes chunk after chunk passes the same object, and once
  // it has grown to the largest chunk no memory is allocated or touched for
  // the first time.
  void computeFlat(std::span<const float> audio, float lastAudioSample, FlatResult& result);
  void computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                             std::optional<std::int64_t> expectedFrameCount, FlatResult& result);
  // No padding, no pre-emphasis; the window sits at the start of each DFT
  // frame.
  NestedResult compute(const std::vector<float>& audio) const;

  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }
  std::int64_t nFFT() const { return nFFT_; }

  // The scale and the window the features use, for callers that need them.
  static float hzToMel(float hz);
  static float melToHz(float mel);
  static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                             std::int64_t sampleRate, float fMin, float fMax);

 private:
  // Frames [0, frames) of `audio` framed with `pad` zeros before it, in
  // batches of FFT::kBatchFrames. Frame-major results are appended to `out`
  // (reserved by the caller); mel-major ones are written at m * held + t.
  void computeFrames(std::span<const float> audio, float lastAudioSample, bool emphasise, std::int64_t pad,
                     std::int64_t frames, bool frameMajor, std::int64_t held, std::vector<float>& out);
  // Window (after pre-emphasis, when on) of frame t into lane `lane` of the
  // batch input.
  void fillLane(std::span<const float> audio, float lastAudioSample, bool emphasise, std::int64_t pad, std::int64_t t,
                std::size_t lane);
  // Log mel energies of the batch just transformed, into logs_ (band-major,
  // lane-minor).
  void melOfBatch();
  float logOf(float energy) const;

  std::int64_t sampleRate_;
  std::int64_t nFFT_;
  std::int64_t hopLength_;
  std::int64_t winLength_;
  float fMin_ = 0;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0;
  std::int64_t nMels_;
  std::int64_t padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // Each band's non-zero weights lie in [bandStart_, bandEnd_); the product
  // skips the zeros around them.
  std::vector<std::int64_t> bandStart_;
  std::vector<std::int64_t> bandEnd_;
  std::unique_ptr<platform::dsp::FFT> fftSetup_;
  float logOfFloor_;  // std::log(logFloor_): what a floored energy gives, bit for bit
  // Per-batch scratch, lane-minor (value i of frame b at i * kBatchFrames + b):
  // windowed frames, their spectra, mel energies and their logs.
  std::vector<float> batchIn_, batchRe_, batchIm_, energies_, logs_, frameMajor_;
};

}  // namespace kestrelvox
