#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/dsp/fft/fft.h"

namespace kestrelvox {

namespace {

// Twice the single-precision pi rounded toward zero: one unit in the last
// place below the float nearest to 2*pi. Windows made with it match the
// reference features bit for bit.
constexpr float kTwoPiWindow = 0x1.921fb4p+2f;

constexpr float kMelLinearStep = 66.666664f;    // 200/3 Hz per mel below 1 kHz
constexpr float kMelBreak = 15.000001f;         // 1000 / 66.666664 in single precision
constexpr float kMelLogStep = 0.068751775f;     // ln(6.4) / 27
constexpr float kMelBreakHz = 1000.0f;

}  // namespace

float AudioMelSpectrogram::hzToMel(float hz) {
  if (hz >= kMelBreakHz) return kMelBreak + std::log(hz / kMelBreakHz) / kMelLogStep;
  return hz / kMelLinearStep;
}

float AudioMelSpectrogram::melToHz(float mel) {
  if (mel < kMelBreak) return mel * kMelLinearStep;
  return std::exp((mel - kMelBreak) * kMelLogStep) * kMelBreakHz;
}

std::vector<float> AudioMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
  if (length <= 0) return {};
  // A symmetric window of one sample has no span to taper over; it passes
  // the sample unchanged.
  if (!periodic && length == 1) return {1.0f};
  const float denominator = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> window(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    window[static_cast<std::size_t>(i)] =
        (1.0f - std::cos((static_cast<float>(i) * kTwoPiWindow) / denominator)) * 0.5f;
  }
  return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                                         std::int64_t sampleRate, float fMin,
                                                                         float fMax) {
  const std::int64_t bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
  for (std::int64_t i = 0; i < nMels + 2; ++i) {
    edges[static_cast<std::size_t>(i)] =
        melToHz(melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
  }
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  for (std::int64_t k = 0; k < bins; ++k) {
    binHz[static_cast<std::size_t>(k)] =
        (static_cast<float>(k) * static_cast<float>(sampleRate)) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (std::int64_t m = 0; m < nMels; ++m) {
    const float left = edges[static_cast<std::size_t>(m)];
    const float centre = edges[static_cast<std::size_t>(m + 1)];
    const float right = edges[static_cast<std::size_t>(m + 2)];
    const float norm = 2.0f / (right - left);
    auto& row = bank[static_cast<std::size_t>(m)];
    for (std::int64_t k = 0; k < bins; ++k) {
      const float f = binHz[static_cast<std::size_t>(k)];
      if (left <= f && f < centre) {
        row[static_cast<std::size_t>(k)] = (norm * (f - left)) / (centre - left);
      } else if (centre <= f && f <= right) {
        row[static_cast<std::size_t>(k)] = (norm * (right - f)) / (right - centre);
      }
    }
  }
  return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) / 2),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
  if (sampleRate < 1 || nMels < 1 || nFFT < 1 || hopLength < 1 || winLength < 1) {
    throw std::invalid_argument("AudioMelSpectrogram: sizes and rates must be positive");
  }
  if (winLength > nFFT) throw std::invalid_argument("AudioMelSpectrogram: winLength exceeds nFFT");
  if (nFFT > (std::int64_t{1} << 24) || nMels > (std::int64_t{1} << 16)) {
    throw std::invalid_argument("AudioMelSpectrogram: nFFT or nMels too large");
  }
  hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
  melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * bins);
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    std::size_t first = 0;
    while (first < bins && row[first] == 0.0f) ++first;
    std::size_t last = bins;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandStart_.push_back(static_cast<std::int64_t>(first));
    bandEnd_.push_back(static_cast<std::int64_t>(last));
  }
  fftSetup_ = platform::dsp::FFT::create(static_cast<std::size_t>(nFFT_));
  frame_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  realOut_.assign(bins, 0.0f);
  imagOut_.assign(bins, 0.0f);
  powerSpec_.assign(bins, 0.0f);
  imagSq_.assign(bins, 0.0f);
  melScratch_.assign(static_cast<std::size_t>(nMels_), 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float energy) const {
  if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
  return energy <= logFloor_ ? std::log(logFloor_) : std::log(energy);
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
  if (!fftSetup_) return;
  fftSetup_->forwardReal(frame_.data(), realOut_.data(), imagOut_.data());
  const std::size_t bins = powerSpec_.size();
  float* power = powerSpec_.data();
  float* imagSq = imagSq_.data();
  const float* re = realOut_.data();
  const float* im = imagOut_.data();
  for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k];
  for (std::size_t k = 0; k < bins; ++k) imagSq[k] = im[k] * im[k];
  for (std::size_t k = 0; k < bins; ++k) power[k] = power[k] + imagSq[k];
}

void AudioMelSpectrogram::preEmphasise(std::span<const float> audio, float lastAudioSample, float* padded) const {
  const std::size_t count = audio.size();
  if (count == 0) return;
  padded[0] = audio[0] - lastAudioSample * preemph_;
  const float negated = -preemph_;
  for (std::size_t n = 1; n < count; ++n) padded[n] = audio[n - 1] * negated + audio[n];
}

void AudioMelSpectrogram::computeFrame(const float* padded, std::int64_t paddedLength, std::int64_t t, float* out,
                                       std::int64_t step) {
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  const std::int64_t start = t * hopLength_ + offset;
  const std::int64_t n = std::min(paddedLength - start, winLength_);
  // Only the window's span of the frame is ever written, so the zeros on
  // both sides of it stay from construction.
  float* frame = frame_.data() + offset;
  const float* window = hannWindow_.data();
  std::int64_t filled = 0;
  if (n > 0) {
    const float* source = padded + start;
    for (std::int64_t j = 0; j < n; ++j) frame[j] = source[j] * window[j];
    filled = n;
  }
  std::fill(frame + filled, frame + winLength_, 0.0f);
  computePowerSpectrumInPlace();

  const std::int64_t bins = nFFT_ / 2 + 1;
  const float* power = powerSpec_.data();
  for (std::int64_t m = 0; m < nMels_; ++m) {
    const float* weights = melFilterbankFlat_.data() + m * bins;
    float sum = 0.0f;
    for (std::int64_t k = bandStart_[static_cast<std::size_t>(m)]; k < bandEnd_[static_cast<std::size_t>(m)]; ++k) {
      sum += weights[k] * power[k];
    }
    melScratch_[static_cast<std::size_t>(m)] = sum;
  }
  for (std::int64_t m = 0; m < nMels_; ++m) out[m * step] = logOf(melScratch_[static_cast<std::size_t>(m)]);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  const std::int64_t pad = nFFT_ / 2;
  const std::int64_t paddedLength = count + 2 * pad;
  const std::int64_t frames = (paddedLength - winLength_) / hopLength_ + 1;
  if (frames < 1 || count == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const std::int64_t held = ((frames - 1) / padTo_ + 1) * padTo_;

  std::vector<float> padded(static_cast<std::size_t>(paddedLength), padValue_);
  preEmphasise(audio, lastAudioSample, padded.data() + pad);

  FlatResult result;
  result.mel.assign(static_cast<std::size_t>(nMels_ * held), 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) computeFrame(padded.data(), paddedLength, t, result.mel.data() + t, held);
  result.melLength = frames;
  result.numFrames = held;
  return result;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<std::int64_t> expectedFrameCount) {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  std::int64_t frames;
  if (expectedFrameCount) {
    frames = *expectedFrameCount;
  } else if (paddingMode == PaddingMode::center) {
    frames = (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  } else {
    frames = std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1);
  }
  if (frames < 1 || count == 0) return {std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const std::int64_t held = ((frames + padTo_ - 1) / padTo_) * padTo_;

  const std::int64_t pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const std::int64_t paddedLength = count + 2 * pad;
  std::vector<float> padded(static_cast<std::size_t>(paddedLength), padValue_);
  if (preemph_ != 0.0f) {
    preEmphasise(audio, lastAudioSample, padded.data() + pad);
  } else {
    std::copy(audio.begin(), audio.end(), padded.begin() + pad);
  }

  FlatResult result;
  result.mel.assign(static_cast<std::size_t>(held * nMels_), 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) {
    computeFrame(padded.data(), paddedLength, t, result.mel.data() + t * nMels_, 1);
  }
  result.melLength = frames;
  result.numFrames = held;
  return result;
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(const std::vector<float>& audio) const {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  const std::int64_t frames = (count - winLength_) / hopLength_ + 1;
  if (frames <= 0) return {};
  const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
  // This path keeps no shared scratch, so it makes its own transform.
  auto fft = platform::dsp::FFT::create(static_cast<std::size_t>(nFFT_));
  NestedResult result;
  result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                        std::vector<float>(static_cast<std::size_t>(frames))));
  for (std::int64_t t = 0; t < frames; ++t) {
    std::vector<float> buffer(static_cast<std::size_t>(nFFT_), 0.0f);
    for (std::int64_t j = 0; j < winLength_; ++j) {
      const std::int64_t at = t * hopLength_ + j;
      if (at < count) buffer[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(at)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    std::vector<float> power(bins, 0.0f);
    if (fft) {
      std::vector<float> re(bins), im(bins);
      fft->forwardReal(buffer.data(), re.data(), im.data());
      for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    }
    for (std::int64_t m = 0; m < nMels_; ++m) {
      const auto& row = melFilterbank_[static_cast<std::size_t>(m)];
      float sum = 0.0f;
      for (std::size_t k = 0; k < std::min(row.size(), power.size()); ++k) sum += row[k] * power[k];
      result.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = logOf(sum);
    }
  }
  result.melLength = frames;
  return result;
}

}  // namespace kestrelvox
