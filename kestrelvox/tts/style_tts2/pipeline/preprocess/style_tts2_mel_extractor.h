#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::dsp {
class FFT;
}

namespace kestrelvox {

// The normalized log mel spectrogram of a reference recording (mono float
// samples at 24 kHz): nFFT-point transforms of Hann windows of winLength
// centred in the frame, every hopLength samples after reflect padding by
// nFFT / 2; HTK mel bands laid out for `filterSampleRate`; the power summed
// per band, then (ln(logEpsilon + s) − mean) / std. Used by one caller at a
// time.
class StyleTTS2MelExtractor {
 public:
  struct Mel {
    std::vector<float> mel;  // nMels rows of `frames` values: band m of frame t at m * frames + t
    std::int64_t frames = 0;
  };

  // Throws std::invalid_argument for a negative nFFT, winLength or nMels, a
  // winLength above nFFT, a hopLength below 1 or a filterSampleRate below 1.
  StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                        float std, float logEpsilon);
  // The engine's constants.
  StyleTTS2MelExtractor();
  ~StyleTTS2MelExtractor();
  StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
  StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

  Mel compute(const std::vector<float>& audio) const;

  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
  int nFreqBins() const { return nFreqBins_; }

  // The periodic Hann window of winLength centred in nFFT zeros.
  static std::vector<float> hannWindowPadded(int winLength, int nFFT);
  // `x` mirrored by `pad` samples at both ends, the edge samples not repeated
  // (clamped when the signal is shorter than the pad).
  static std::vector<float> reflectPad(const std::vector<float>& x, int pad);

 private:
  int nFFT_;
  int hopLength_;
  int nMels_;
  float mean_;
  float std_;
  float logEps_;
  std::vector<float> window_;
  std::vector<float> melFilterbankFlat_;
  int nFreqBins_;
  // The bins of each band with a weight above 0, [first, end).
  std::vector<std::pair<int, int>> bandBins_;
  std::unique_ptr<platform::dsp::FFT> fftSetup_;
};

}  // namespace kestrelvox
