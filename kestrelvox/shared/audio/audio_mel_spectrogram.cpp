#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/dsp/dispatch.h"
#include "platform/dsp/fft/fft.h"
#include "platform/dsp/vector_ops.h"
#include "platform/sys/memory_advice.h"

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

// Mel energies of a batch of spectra (lane-minor, FFT::kBatchFrames lanes):
// power and mel product in one pass over each band's non-zero bins; a bin
// shared by two bands has its power computed for each. Also built for AVX2,
// with the same operations in the same order.
KV_VECTOR_CLONES void bandEnergies(const float* re, const float* im, const float* bank, std::size_t bins,
                                   const std::int64_t* bandStart, const std::int64_t* bandEnd, std::size_t mels,
                                   float* energies) {
  constexpr std::size_t lanes = platform::dsp::FFT::kBatchFrames;
  for (std::size_t m = 0; m < mels; ++m) {
    const float* weights = bank + m * bins;
    float sum[lanes] = {};
    for (std::int64_t k = bandStart[m]; k < bandEnd[m]; ++k) {
      const float w = weights[k];
      const float* kr = re + static_cast<std::size_t>(k) * lanes;
      const float* ki = im + static_cast<std::size_t>(k) * lanes;
      for (std::size_t l = 0; l < lanes; ++l) sum[l] += w * (kr[l] * kr[l] + ki[l] * ki[l]);
    }
    for (std::size_t l = 0; l < lanes; ++l) energies[m * lanes + l] = sum[l];
  }
}

// Room for `count` features; a buffer that grows for them is about to be
// filled once, so it may as well come in huge pages.
void reserveOutput(std::vector<float>& out, std::size_t count) {
  if (out.capacity() >= count) return;
  out.reserve(count);
  platform::sys::adviseHugePages(out.data(), out.capacity() * sizeof(float));
}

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
  logOfFloor_ = std::log(logFloor_);
  constexpr std::size_t lanes = platform::dsp::FFT::kBatchFrames;
  batchIn_.assign(static_cast<std::size_t>(nFFT_) * lanes, 0.0f);
  batchRe_.assign(bins * lanes, 0.0f);
  batchIm_.assign(bins * lanes, 0.0f);
  energies_.assign(static_cast<std::size_t>(nMels_) * lanes, 0.0f);
  logs_.assign(static_cast<std::size_t>(nMels_) * lanes, 0.0f);
  frameMajor_.assign(static_cast<std::size_t>(nMels_) * lanes, 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float energy) const {
  if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
  return energy <= logFloor_ ? std::log(logFloor_) : std::log(energy);
}

void AudioMelSpectrogram::fillLane(std::span<const float> audio, float lastAudioSample, bool emphasise,
                                   std::int64_t pad, std::int64_t t, std::size_t lane) {
  constexpr std::size_t lanes = platform::dsp::FFT::kBatchFrames;
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  // Audio index of the frame's first windowed sample; samples before the
  // audio and after it are padding.
  const std::int64_t first = t * hopLength_ + offset - pad;
  const std::int64_t lo = std::clamp<std::int64_t>(-first, 0, winLength_);
  const std::int64_t hi = std::clamp<std::int64_t>(count - first, lo, winLength_);
  float* column = batchIn_.data() + static_cast<std::size_t>(offset) * lanes + lane;
  const float* window = hannWindow_.data();
  const float* source = audio.data();
  for (std::int64_t j = 0; j < lo; ++j) column[j * lanes] = padValue_ * window[j];
  std::int64_t j = lo;
  if (emphasise) {
    const float negated = -preemph_;
    if (j < hi && first + j == 0) {
      column[j * lanes] = (source[0] - lastAudioSample * preemph_) * window[j];
      ++j;
    }
    for (; j < hi; ++j) column[j * lanes] = (source[first + j - 1] * negated + source[first + j]) * window[j];
  } else {
    for (; j < hi; ++j) column[j * lanes] = source[first + j] * window[j];
  }
  for (j = hi; j < winLength_; ++j) column[j * lanes] = padValue_ * window[j];
}

void AudioMelSpectrogram::melOfBatch() {
  constexpr std::size_t lanes = platform::dsp::FFT::kBatchFrames;
  const std::size_t bins = static_cast<std::size_t>(nFFT_ / 2 + 1);
  const std::size_t values = static_cast<std::size_t>(nMels_) * lanes;
  float* energies = energies_.data();
  if (fftSetup_) {
    fftSetup_->forwardRealBatch(batchIn_.data(), batchRe_.data(), batchIm_.data());
    bandEnergies(batchRe_.data(), batchIm_.data(), melFilterbankFlat_.data(), bins, bandStart_.data(), bandEnd_.data(),
                 static_cast<std::size_t>(nMels_), energies);
  } else {
    std::fill(energies, energies + values, 0.0f);
  }

  // The log of every value in one vectorised loop; a floored energy gives
  // exactly std::log(logFloor).
  float* logs = logs_.data();
  const float floor = logFloor_;
  const bool additive = logFloorMode_ == LogFloorMode::additive;
  if (additive) {
    for (std::size_t i = 0; i < values; ++i) logs[i] = energies[i] + floor;
  } else {
    for (std::size_t i = 0; i < values; ++i) logs[i] = std::max(energies[i], floor);
  }
  platform::dsp::naturalLog(logs, logs, values);
  const float floored = logOfFloor_;
  if (additive) {
    for (std::size_t i = 0; i < values; ++i) logs[i] = energies[i] + floor == floor ? floored : logs[i];
  } else {
    for (std::size_t i = 0; i < values; ++i) logs[i] = energies[i] <= floor ? floored : logs[i];
  }
}

void AudioMelSpectrogram::computeFrames(std::span<const float> audio, float lastAudioSample, bool emphasise,
                                        std::int64_t pad, std::int64_t frames, bool frameMajor, std::int64_t held,
                                        std::vector<float>& out) {
  constexpr std::size_t lanes = platform::dsp::FFT::kBatchFrames;
  const std::size_t mels = static_cast<std::size_t>(nMels_);
  for (std::int64_t t0 = 0; t0 < frames; t0 += static_cast<std::int64_t>(lanes)) {
    const std::size_t used =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(lanes), frames - t0));
    for (std::size_t b = 0; b < used; ++b) {
      fillLane(audio, lastAudioSample, emphasise, pad, t0 + static_cast<std::int64_t>(b), b);
    }
    melOfBatch();
    const float* logs = logs_.data();
    if (frameMajor) {
      float* staged = frameMajor_.data();
      for (std::size_t b = 0; b < used; ++b) {
        for (std::size_t m = 0; m < mels; ++m) staged[b * mels + m] = logs[m * lanes + b];
      }
      out.insert(out.end(), staged, staged + used * mels);
    } else {
      float* column = out.data() + t0;
      for (std::size_t m = 0; m < mels; ++m) {
        for (std::size_t b = 0; b < used; ++b) column[m * static_cast<std::size_t>(held) + b] = logs[m * lanes + b];
      }
    }
  }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  FlatResult result;
  computeFlat(audio, lastAudioSample, result);
  return result;
}

void AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample, FlatResult& result) {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  const std::int64_t pad = nFFT_ / 2;
  const std::int64_t frames = (count + 2 * pad - winLength_) / hopLength_ + 1;
  if (frames < 1 || count == 0) {
    result.mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return;
  }
  const std::int64_t held = ((frames - 1) / padTo_ + 1) * padTo_;
  // Resizing keeps what a reused buffer holds; every value is written below.
  reserveOutput(result.mel, static_cast<std::size_t>(nMels_ * held));
  result.mel.resize(static_cast<std::size_t>(nMels_ * held));
  computeFrames(audio, lastAudioSample, true, pad, frames, false, held, result.mel);
  for (std::int64_t m = 0; m < nMels_; ++m) {
    float* row = result.mel.data() + m * held;
    std::fill(row + frames, row + held, 0.0f);
  }
  result.melLength = frames;
  result.numFrames = held;
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<std::int64_t> expectedFrameCount) {
  FlatResult result;
  computeFlatTransposed(audio, lastAudioSample, paddingMode, expectedFrameCount, result);
  return result;
}

void AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                                PaddingMode paddingMode, std::optional<std::int64_t> expectedFrameCount,
                                                FlatResult& result) {
  const std::int64_t count = static_cast<std::int64_t>(audio.size());
  std::int64_t frames;
  if (expectedFrameCount) {
    frames = *expectedFrameCount;
  } else if (paddingMode == PaddingMode::center) {
    frames = (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  } else {
    frames = std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1);
  }
  if (frames < 1 || count == 0) {
    result.mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return;
  }
  // A caller's frame count sizes the output: one whose held frames times
  // nMels would overflow is refused before anything is allocated.
  if (frames > (std::numeric_limits<std::int64_t>::max() / nMels_) - padTo_) {
    throw std::length_error("Expected mel frame count " + std::to_string(frames) + " is too large");
  }
  const std::int64_t held = ((frames + padTo_ - 1) / padTo_) * padTo_;
  const std::int64_t pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  // Frames are appended in order, so each value is written once; clearing
  // keeps a reused buffer's memory.
  result.mel.clear();
  reserveOutput(result.mel, static_cast<std::size_t>(held * nMels_));
  computeFrames(audio, lastAudioSample, preemph_ != 0.0f, pad, frames, true, held, result.mel);
  result.mel.resize(static_cast<std::size_t>(held * nMels_), 0.0f);
  result.melLength = frames;
  result.numFrames = held;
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
