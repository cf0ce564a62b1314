#include "kestrelvox/tts/lux_tts/lux_tts_mel_extractor.h"

#include <algorithm>
#include <cmath>

#include "kestrelvox/shared/audio/htk_mel_filterbank.h"
#include "platform/dsp/fft/fft.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace {

struct MelTables {
  std::vector<float> window;
  std::vector<float> bank;
  // Per band, the bins [first, end) where its weight is above 0.
  std::vector<std::pair<int, int>> support;
};

std::vector<float> periodicHannWindow(int length) {
  std::vector<float> window(static_cast<std::size_t>(length));
  constexpr float twoPi = 6.2831855f;
  for (int i = 0; i < length; ++i) {
    window[static_cast<std::size_t>(i)] =
        (1.0f - std::cos(static_cast<float>(i) * twoPi / static_cast<float>(length))) * 0.5f;
  }
  return window;
}

const MelTables& melTables() {
  static const MelTables tables = [] {
    MelTables t;
    t.window = periodicHannWindow(LuxTtsMelExtractor::nFFT);
    t.bank = htkMelFilterbank(LuxTtsMelExtractor::nMels, LuxTtsMelExtractor::nFFT, LuxTtsMelExtractor::sampleRate, 0.0,
                              LuxTtsMelExtractor::sampleRate / 2.0);
    t.support = melBandSupport(t.bank, LuxTtsMelExtractor::nMels, LuxTtsMelExtractor::bins);
    return t;
  }();
  return tables;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : fft_(platform::dsp::FFT::create(nFFT)) { melTables(); }

LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

const std::vector<float>& LuxTtsMelExtractor::hannWindow() { return melTables().window; }

const std::vector<float>& LuxTtsMelExtractor::melFilterbank() { return melTables().bank; }

std::int64_t LuxTtsMelExtractor::frameCount(std::int64_t sampleCount) { return (sampleCount + hop / 2) / hop; }

LuxTtsMelExtractor::Features LuxTtsMelExtractor::extract(std::span<const float> audio) {
  Features features;
  const auto n = static_cast<std::int64_t>(audio.size());
  if (n < hop / 2 || !fft_) return features;
  const MelTables& tables = melTables();

  constexpr std::int64_t pad = nFFT / 2;
  std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad));
  for (std::int64_t i = 0; i < pad; ++i) {
    padded[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(std::min(pad - i, n - 1))];
    padded[static_cast<std::size_t>(n + pad + i)] = audio[static_cast<std::size_t>(std::max<std::int64_t>(n - 2 - i, 0))];
  }
  std::copy(audio.begin(), audio.end(), padded.begin() + pad);

  features.frameCount = frameCount(n);
  features.values.resize(static_cast<std::size_t>(features.frameCount) * nMels);
  std::vector<float> frame(nFFT), re(bins), im(bins), magnitude(bins);
  for (std::int64_t f = 0; f < features.frameCount; ++f) {
    const float* start = padded.data() + f * hop;
    for (int i = 0; i < nFFT; ++i) frame[static_cast<std::size_t>(i)] = start[i] * tables.window[static_cast<std::size_t>(i)];
    fft_->forwardReal(frame.data(), re.data(), im.data());
    for (int k = 0; k < bins; ++k) {
      const auto b = static_cast<std::size_t>(k);
      magnitude[b] = std::sqrt(re[b] * re[b] + im[b] * im[b]);
    }
    float* out = features.values.data() + f * nMels;
    for (int m = 0; m < nMels; ++m) {
      // Bins outside a band's triangle weigh 0 and add nothing.
      const auto [first, end] = tables.support[static_cast<std::size_t>(m)];
      const float energy = platform::dsp::dot(tables.bank.data() + static_cast<std::size_t>(m) * bins + first,
                                              magnitude.data() + first, static_cast<std::size_t>(end - first));
      out[m] = std::max(energy, 1e-7f);
    }
    platform::dsp::naturalLog(out, out, nMels);
  }
  return features;
}

}  // namespace kestrelvox
