#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::dsp {
class FFT;
}

namespace kestrelvox {

// Log-mel features of a LuxTTS prompt: 24 kHz mono samples to 100 natural-log
// mel values per 256-sample hop, as the flow-matching decoder was trained on
// them: a centred transform of 1024 samples with reflect padding, a periodic
// Hann window, magnitude spectra, an HTK-scale triangular filter bank without
// area normalisation, a floor of 1e-7 and the natural logarithm.
//
// The window and the filter bank are built once per process and shared; an
// extractor holds its own transform set-up and is used by one thread at a
// time (one per synthesis call).
class LuxTtsMelExtractor {
 public:
  static constexpr int nFFT = 1024;
  static constexpr int hop = 256;
  static constexpr int nMels = 100;
  static constexpr int sampleRate = 24000;
  static constexpr int bins = nFFT / 2 + 1;

  // Frames of `frameCount` rows of nMels values, frame-major: band m of frame
  // f at values[f * nMels + m].
  struct Features {
    std::int64_t frameCount = 0;
    std::vector<float> values;
  };

  LuxTtsMelExtractor();
  ~LuxTtsMelExtractor();
  LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
  LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

  // (sampleCount + 128) ÷ 256: the sample count over the hop, halves rounded up.
  static std::int64_t frameCount(std::int64_t sampleCount);

  // The features of `audio`; none for fewer than 128 samples. A signal
  // shorter than the padding is mirrored with its indices clamped into it.
  Features extract(std::span<const float> audio);

  // The shared tables: the periodic Hann window (nFFT values) and the filter
  // bank, band-major (row m holds band m's weights for bins 0 ... 512).
  static const std::vector<float>& hannWindow();
  static const std::vector<float>& melFilterbank();

 private:
  std::unique_ptr<platform::dsp::FFT> fft_;
};

}  // namespace kestrelvox
