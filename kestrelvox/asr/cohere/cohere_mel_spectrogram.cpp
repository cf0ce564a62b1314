#include "kestrelvox/asr/cohere/cohere_mel_spectrogram.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "kestrelvox/asr/cohere/cohere_asr_config.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/dsp/blas.h"
#include "platform/dsp/fft/fft.h"

namespace kestrelvox {

namespace {

// One unit in the last place below the float nearest to 2*pi; the model's
// reference features were made with a window built from it.
constexpr float kTwoPi = 0x1.921fb4p+2f;
static_assert(std::bit_cast<std::uint32_t>(kTwoPi) == 0x40C90FDAu);

constexpr float kMinWidth = 1e-10f;

}  // namespace

CohereMelSpectrogram::Config CohereMelSpectrogram::cohereModelConfig() {
  using Spec = CohereAsrConfig::MelSpec;
  return Config{
      .sampleRate = CohereAsrConfig::sampleRate,
      .winLength = 400,
      .hopLength = Spec::hopLength,
      .nMels = Spec::nMels,
      .fMin = Spec::fMin,
      .fMax = Spec::fMax,
      .preemph = Spec::preemphasis,
      .magPower = 2.0f,
      .logZeroGuard = 0x1p-24f,
      .cmvnEpsilon = 1e-5f,
  };
}

std::vector<float> CohereMelSpectrogram::slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT, std::int64_t nMels,
                                                         float fMin, float fMax) {
  const std::int64_t bins = nFFT / 2 + 1;
  const float melMin = AudioMelSpectrogram::hzToMel(fMin);
  const float melMax = AudioMelSpectrogram::hzToMel(fMax);
  std::vector<float> points(static_cast<std::size_t>(nMels + 2));
  for (std::int64_t i = 0; i < nMels + 2; ++i) {
    const float mel = melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1);
    points[static_cast<std::size_t>(i)] = AudioMelSpectrogram::melToHz(mel);
  }
  std::vector<float> filter(static_cast<std::size_t>(nMels * bins), 0.0f);
  for (std::int64_t j = 0; j < nMels; ++j) {
    const float lower = points[static_cast<std::size_t>(j)];
    const float centre = points[static_cast<std::size_t>(j + 1)];
    const float upper = points[static_cast<std::size_t>(j + 2)];
    const float rise = std::max(centre - lower, kMinWidth);
    const float fall = std::max(upper - centre, kMinWidth);
    // Area normalisation: every filter carries the same energy whatever its width.
    const float norm = 2.0f / std::max(upper - lower, kMinWidth);
    float* row = filter.data() + j * bins;
    for (std::int64_t k = 0; k < bins; ++k) {
      const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
      if (f < lower || f > upper) continue;
      const float weight = f <= centre ? (f - lower) / rise : (upper - f) / fall;
      row[k] = weight * norm;
    }
  }
  return filter;
}

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
  if (config.sampleRate < 1) throw std::invalid_argument("CohereMelSpectrogram: sampleRate must be positive");
  if (config.hopLength < 1) throw std::invalid_argument("CohereMelSpectrogram: hopLength must be positive");
  // The mel product runs through BLAS, whose sizes are ints.
  if (config.nMels < 1 || config.nMels > INT_MAX) {
    throw std::invalid_argument("CohereMelSpectrogram: nMels must be between 1 and " + std::to_string(INT_MAX));
  }

  // The smallest power of two not below winLength (1 for a window below 2).
  // Unsigned, so even the largest winLength has a power of two to name.
  std::uint64_t size = 1;
  while (static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)) < config.winLength) size <<= 1;
  // The transform first: no other buffer is sized by an FFT we cannot make.
  static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));
  try {
    fftSetup_ = platform::dsp::FFT::create(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    // A backend that tries to allocate an impossible size refuses it the same way.
  } catch (const std::length_error&) {
  }
  if (!fftSetup_) throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(size));
  nFFT_ = static_cast<std::int64_t>(size);

  const std::int64_t winLength = std::max<std::int64_t>(config.winLength, 0);
  std::vector<float> window(static_cast<std::size_t>(winLength), 0.0f);
  if (winLength >= 2) {
    const float span = static_cast<float>(winLength - 1);
    for (std::int64_t i = 0; i < winLength; ++i) {
      window[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / span));
    }
  }
  if (winLength >= nFFT_) {
    paddedWindow_ = std::move(window);
    windowStart_ = 0;
    windowEnd_ = nFFT_;
  } else {
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    windowStart_ = (nFFT_ - winLength) / 2;
    windowEnd_ = windowStart_ + winLength;
    std::copy(window.begin(), window.end(), paddedWindow_.begin() + windowStart_);
  }

  melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
  return std::max<std::int64_t>(samples, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  const std::int64_t hop = config_.hopLength;
  const std::int64_t nMels = config_.nMels;
  const std::int64_t bins = nFFT_ / 2 + 1;
  const std::int64_t pad = nFFT_ / 2;
  // Never below 1: the padded length less nFFT is at least -1 and the
  // division truncates towards zero.
  const std::int64_t numFrames = (count + 2 * pad - nFFT_) / hop + 1;

  // Pre-emphasis and the zero padding are applied while framing, so no
  // padded copy of the audio is made.
  const bool emphasis = config_.preemph != 0.0f && count >= 2;
  const float preemph = config_.preemph;
  const float* samples = audio.data();
  auto sampleAt = [&](std::int64_t i) -> float {
    if (i < 0 || i >= count) return 0.0f;
    if (!emphasis || i == 0) return samples[i];
    return samples[i] - preemph * samples[i - 1];
  };

  // Bin-major, so the mel energies of every frame are one matrix product.
  // Every value is written below.
  const auto spectrum = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(bins * numFrames));
  {
    // Frames go through a small frame-major block first, so that the
    // bin-major writes land a cache line at a time.
    constexpr std::int64_t kBlock = 16;
    std::vector<float> frame(static_cast<std::size_t>(nFFT_), 0.0f);
    std::vector<float> re(static_cast<std::size_t>(bins)), im(static_cast<std::size_t>(bins));
    std::vector<float> block(static_cast<std::size_t>(kBlock * bins));
    const float* window = paddedWindow_.data();
    const float power = config_.magPower;
    std::lock_guard lock(fftMutex_);
    for (std::int64_t first = 0; first < numFrames; first += kBlock) {
      const std::int64_t frames = std::min(kBlock, numFrames - first);
      for (std::int64_t b = 0; b < frames; ++b) {
        // Audio index of the frame's first window sample. Outside the
        // window's span the frame stays zero from its creation.
        const std::int64_t origin = (first + b) * hop - pad;
        const std::int64_t lo = origin + windowStart_;
        const std::int64_t hi = origin + windowEnd_;
        if (lo >= 1 && hi <= count) {
          const float* x = samples + origin;
          if (emphasis) {
            for (std::int64_t j = windowStart_; j < windowEnd_; ++j) frame[j] = (x[j] - preemph * x[j - 1]) * window[j];
          } else {
            for (std::int64_t j = windowStart_; j < windowEnd_; ++j) frame[j] = x[j] * window[j];
          }
        } else {
          for (std::int64_t j = windowStart_; j < windowEnd_; ++j) frame[j] = sampleAt(origin + j) * window[j];
        }
        fftSetup_->forwardReal(frame.data(), re.data(), im.data());
        float* out = block.data() + b * bins;
        if (power == 2.0f) {
          for (std::int64_t k = 0; k < bins; ++k) out[k] = re[k] * re[k] + im[k] * im[k];
        } else if (power == 1.0f) {
          for (std::int64_t k = 0; k < bins; ++k) out[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
        } else {
          for (std::int64_t k = 0; k < bins; ++k) out[k] = std::pow(std::sqrt(re[k] * re[k] + im[k] * im[k]), power);
        }
      }
      for (std::int64_t k = 0; k < bins; ++k) {
        float* row = spectrum.get() + k * numFrames + first;
        for (std::int64_t b = 0; b < frames; ++b) row[b] = block[b * bins + k];
      }
    }
  }

  // Written whole by the product (beta 0).
  const auto energies = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(nMels * numFrames));
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(nMels), static_cast<int>(numFrames),
              static_cast<int>(bins), 1.0f, melFilter_.data(), static_cast<int>(bins), spectrum.get(),
              static_cast<int>(numFrames), 0.0f, energies.get(), static_cast<int>(numFrames));

  Output output;
  output.validFrames = validFrameCount(count);
  const std::int64_t valid = std::min(output.validFrames, numFrames);
  const float guard = config_.logZeroGuard;
  const float epsilon = config_.cmvnEpsilon;
  output.mel.resize(static_cast<std::size_t>(nMels));
  for (std::int64_t m = 0; m < nMels; ++m) {
    auto& row = output.mel[static_cast<std::size_t>(m)];
    row.assign(static_cast<std::size_t>(numFrames), 0.0f);
    const float* source = energies.get() + m * numFrames;
    for (std::int64_t t = 0; t < valid; ++t) row[t] = std::log(guard + source[t]);
    if (valid > 1) {
      double sum = 0;
      for (std::int64_t t = 0; t < valid; ++t) sum += row[t];
      const double mean = sum / static_cast<double>(valid);
      double squares = 0;
      for (std::int64_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
      double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
      if (!std::isfinite(deviation)) deviation = 0;
      const float centre = static_cast<float>(mean);
      const float scale = static_cast<float>(deviation) + epsilon;
      for (std::int64_t t = 0; t < valid; ++t) row[t] = (row[t] - centre) / scale;
    }
    // Frames from validFrames on carry no audio of their own and stay 0.
  }
  return output;
}

CohereMelSpectrogram::FixedWidth CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                     std::int64_t validFrames,
                                                                     std::int64_t fixedFrames) {
  if (mel.empty()) return {std::move(mel), 0};
  const std::int64_t width = std::max<std::int64_t>(fixedFrames, 0);
  const std::int64_t featureLength = std::max<std::int64_t>(std::min(validFrames, width), 0);
  // Row by row, so a ragged matrix still comes out exactly `width` wide.
  for (auto& row : mel) row.resize(static_cast<std::size_t>(width), 0.0f);
  return {std::move(mel), featureLength};
}

}  // namespace kestrelvox
