#include "kestrelvox/tts/style_tts2/pipeline/preprocess/style_tts2_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kestrelvox/shared/audio/htk_mel_filterbank.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "platform/dsp/fft/fft.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {
StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
  if (nFFT < 0 || winLength < 0 || winLength > nFFT || hopLength < 1 || nMels < 0 || filterSampleRate < 1) {
    throw std::invalid_argument("StyleTTS2MelExtractor: nFFT " + std::to_string(nFFT) + ", winLength " +
                                std::to_string(winLength) + ", hopLength " + std::to_string(hopLength) + ", nMels " +
                                std::to_string(nMels) + " and filter rate " + std::to_string(filterSampleRate) +
                                " are outside the extractor's limits");
  }
  window_ = hannWindowPadded(winLength, nFFT);
  const auto rate = static_cast<double>(filterSampleRate);
  melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, rate, 0.0, rate * 0.5);
  bandBins_ = melBandSupport(melFilterbankFlat_, nMels, nFreqBins_);
  if (nFFT > 0) fftSetup_ = platform::dsp::FFT::create(static_cast<std::size_t>(nFFT));
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
  std::vector<float> window(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
  const int offset = (nFFT - winLength) / 2;
  constexpr float twoPi = 6.2831850f;
  for (int i = 0; i < winLength; ++i) {
    window[static_cast<std::size_t>(offset + i)] =
        (1.0f - std::cos(static_cast<float>(i) * twoPi / static_cast<float>(winLength))) * 0.5f;
  }
  return window;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, int pad) {
  if (pad <= 0) return x;
  const auto p = static_cast<std::size_t>(pad);
  if (x.empty()) return std::vector<float>(2 * p, 0.0f);
  const std::size_t n = x.size();
  std::vector<float> padded;
  padded.reserve(n + 2 * p);
  for (std::size_t k = 0; k < p; ++k) padded.push_back(x[std::min(n - 1, p - k)]);
  padded.insert(padded.end(), x.begin(), x.end());
  for (std::size_t l = 0; l < p; ++l) {
    const std::size_t index = n >= 2 + l ? n - 2 - l : 0;
    padded.push_back(x[index]);
  }
  return padded;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
  const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
  Mel result;
  if (padded.size() < static_cast<std::size_t>(nFFT_)) return result;
  const auto n = static_cast<std::size_t>(nFFT_);
  const auto hop = static_cast<std::size_t>(hopLength_);
  const std::size_t frames = (padded.size() - n) / hop + 1;
  result.frames = static_cast<std::int64_t>(frames);
  result.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

  std::vector<float> realIn(n), imagIn(n, 0.0f), realOut(n), imagOut(n);
  std::vector<float> power(static_cast<std::size_t>(nFreqBins_), 0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* frame = padded.data() + t * hop;
    for (std::size_t i = 0; i < n; ++i) realIn[i] = frame[i] * window_[i];
    if (fftSetup_) {
      fftSetup_->forward(realIn.data(), imagIn.data(), realOut.data(), imagOut.data());
      for (std::size_t k = 0; k < power.size(); ++k) power[k] = realOut[k] * realOut[k] + imagOut[k] * imagOut[k];
    }
    for (int m = 0; m < nMels_; ++m) {
      // Bins outside the triangle weigh 0 and add nothing to the sum.
      const auto [first, end] = bandBins_[static_cast<std::size_t>(m)];
      const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * power.size();
      const float s = end > first ? platform::dsp::dot(row + first, power.data() + first,
                                                       static_cast<std::size_t>(end - first))
                                  : 0.0f;
      result.mel[static_cast<std::size_t>(m) * frames + t] = (std::log(logEps_ + s) - mean_) / std_;
    }
  }
  return result;
}

}  // namespace kestrelvox
