#include "test_support/audio/tone_codes.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support::audio {
namespace {

constexpr double kSampleRate = 16000;
constexpr int kFftSize = 512;
constexpr double kBinHz = kSampleRate / kFftSize;
constexpr int kHop = 160;
constexpr int kWindow = 400;
constexpr double kPreemphasis = 0.97;
// Post-emphasis amplitude of every tone, and the noise's level below it.
constexpr double kToneLevel = 0.1;
constexpr double kNoiseBelowTonesDb = 30;
// Ramp at both ends of a run of one code.
constexpr int kRamp = 64;
constexpr int kMinFrameSamples = 560;
// A tone's band must start (and the previous code's band end) at least this
// many FFT bins away from the neighbouring codes' tones, which puts their
// leakage under the noise.
constexpr double kGapBins = 4;
constexpr double kLowestHz = 600;
constexpr double kHighestHz = 7200;
// Least (max - median) over the code bands that reads as a code.
constexpr double kRawThreshold = 5.0;
constexpr double kNormalizedThreshold = 1.6;
// Least tone level, relative to kToneLevel, that reads as a code in samples.
constexpr double kSampleThreshold = 0.5;

double hzToMel(double hz) { return hz >= 1000 ? 15 + std::log(hz / 1000) / (std::log(6.4) / 27) : hz / (200.0 / 3); }
double melToHz(double mel) { return mel >= 15 ? std::exp((mel - 15) * std::log(6.4) / 27) * 1000 : mel * 200.0 / 3; }

// Band edges of the 0-8000 Hz filterbank: band b rises from edge b to its
// centre, edge b + 1, and falls to edge b + 2.
std::vector<double> bandEdges(std::int64_t nMels) {
  std::vector<double> edges(static_cast<std::size_t>(nMels + 2));
  const double top = hzToMel(8000);
  for (std::size_t i = 0; i < edges.size(); ++i)
    edges[i] = melToHz(top * static_cast<double>(i) / static_cast<double>(nMels + 1));
  return edges;
}

int nearestBand(const std::vector<double>& edges, double hz) {
  int best = 0;
  for (int b = 1; b + 2 < static_cast<int>(edges.size()); ++b) {
    if (std::abs(edges[static_cast<std::size_t>(b) + 1] - hz) <
        std::abs(edges[static_cast<std::size_t>(best) + 1] - hz))
      best = b;
  }
  return best;
}

struct Code {
  double hz;
  int band;
};

// Codes in rising frequency, chosen once from the 128-band filterbank.
const std::vector<Code>& codes() {
  static const std::vector<Code> list = [] {
    const std::vector<double> edges = bandEdges(128);
    std::vector<Code> chosen;
    for (int bin = static_cast<int>(std::ceil(kLowestHz / kBinHz)); bin * kBinHz <= kHighestHz; ++bin) {
      const double hz = bin * kBinHz;
      const int band = nearestBand(edges, hz);
      if (!chosen.empty()) {
        const Code& previous = chosen.back();
        const auto edge = [&](int i) { return edges[static_cast<std::size_t>(i)]; };
        if (band < previous.band + 2 || edge(band) < previous.hz + kGapBins * kBinHz ||
            edge(previous.band + 2) > hz - kGapBins * kBinHz) {
          continue;
        }
      }
      chosen.push_back({hz, band});
    }
    return chosen;
  }();
  return list;
}

const Code& codeAt(int code) {
  if (code < 1 || code > toneCodeCount()) {
    throw std::invalid_argument("Tone code " + std::to_string(code) + " is outside 1.." +
                                std::to_string(toneCodeCount()));
  }
  return codes()[static_cast<std::size_t>(code - 1)];
}

// |1 - 0.97 e^(-i w)|: how much pre-emphasis scales a tone of `hz`.
double emphasisGain(double hz) {
  const double w = 2 * std::numbers::pi * hz / kSampleRate;
  return std::abs(std::complex<double>(1 - kPreemphasis * std::cos(w), kPreemphasis * std::sin(w)));
}

void checkFrame(int frameSamples) {
  if (frameSamples < kMinFrameSamples) {
    throw std::invalid_argument("Tone-coded frames need at least " + std::to_string(kMinFrameSamples) +
                                " samples, not " + std::to_string(frameSamples));
  }
}

}  // namespace

int toneCodeCount() { return static_cast<int>(codes().size()); }

double toneCodeFrequency(int code) { return codeAt(code).hz; }

int toneCodeBand(int code, std::int64_t nMels) {
  if (nMels == 128) return codeAt(code).band;
  return nearestBand(bandEdges(nMels), codeAt(code).hz);
}

std::vector<float> audioForToneCodes(const std::vector<int>& frameCodes, int frameSamples, std::size_t totalSamples,
                                     std::uint32_t noiseSeed) {
  checkFrame(frameSamples);
  for (int code : frameCodes) {
    if (code != 0) codeAt(code);
  }
  const auto frame = static_cast<std::size_t>(frameSamples);
  const std::size_t count = std::max(totalSamples, frameCodes.size() * frame);
  std::vector<double> signal(count, 0.0);

  // Background: white noise integrated by the inverse of the pre-emphasis,
  // so that it is white (equal in every band) after the front end's filter.
  // The generator's raw output is used, so the samples are the same with
  // every standard library.
  std::mt19937 engine(noiseSeed);
  const double noiseAmplitude = kToneLevel * std::pow(10.0, -kNoiseBelowTonesDb / 20) * std::sqrt(3.0);
  double integrated = 0;
  for (double& sample : signal) {
    const double uniform = static_cast<double>(engine()) / 4294967295.0 * 2 - 1;
    integrated = uniform * noiseAmplitude + kPreemphasis * integrated;
    sample = integrated;
  }

  for (std::size_t first = 0; first < frameCodes.size();) {
    std::size_t last = first;
    while (last + 1 < frameCodes.size() && frameCodes[last + 1] == frameCodes[first]) ++last;
    if (const int code = frameCodes[first]; code != 0) {
      const Code& tone = codeAt(code);
      const double amplitude = kToneLevel / emphasisGain(tone.hz);
      const std::size_t begin = first * frame;
      const std::size_t end = (last + 1) * frame;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t edge = std::min(i - begin, end - 1 - i);
        const double ramp =
            edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(edge) + 0.5) / kRamp);
        signal[i] += ramp * amplitude * std::sin(2 * std::numbers::pi * tone.hz * static_cast<double>(i) / kSampleRate);
      }
    }
    first = last + 1;
  }
  return std::vector<float>(signal.begin(), signal.end());
}

std::vector<int> toneCodesFromSamples(std::span<const float> samples, int frameSamples) {
  checkFrame(frameSamples);
  const std::vector<Code>& list = codes();
  // Hann-windowed correlation with each tone over the middle of the frame,
  // the same stretch a centred mel frame sees.
  struct Probe {
    std::vector<double> cosine, sine;
    double scale;
  };
  static const std::vector<Probe> probes = [&] {
    std::vector<Probe> result;
    double windowSum = 0;
    std::vector<double> window(kWindow);
    for (int n = 0; n < kWindow; ++n) {
      window[static_cast<std::size_t>(n)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (kWindow - 1));
      windowSum += window[static_cast<std::size_t>(n)];
    }
    for (const Code& code : list) {
      Probe probe{std::vector<double>(kWindow), std::vector<double>(kWindow), 0};
      for (int n = 0; n < kWindow; ++n) {
        const double phase = 2 * std::numbers::pi * code.hz * n / kSampleRate;
        probe.cosine[static_cast<std::size_t>(n)] = window[static_cast<std::size_t>(n)] * std::cos(phase);
        probe.sine[static_cast<std::size_t>(n)] = window[static_cast<std::size_t>(n)] * std::sin(phase);
      }
      // Amplitude of the tone, brought to its post-emphasis level, relative
      // to the level it was made with.
      probe.scale = 2 / windowSum * emphasisGain(code.hz) / kToneLevel;
      result.push_back(std::move(probe));
    }
    return result;
  }();

  const std::size_t frames = samples.size() / static_cast<std::size_t>(frameSamples);
  std::vector<int> result(frames, 0);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* start = samples.data() + f * static_cast<std::size_t>(frameSamples) + (frameSamples - kWindow) / 2;
    double best = 0;
    for (std::size_t c = 0; c < probes.size(); ++c) {
      double re = 0, im = 0;
      for (int n = 0; n < kWindow; ++n) {
        re += start[n] * probes[c].cosine[static_cast<std::size_t>(n)];
        im += start[n] * probes[c].sine[static_cast<std::size_t>(n)];
      }
      const double level = std::hypot(re, im) * probes[c].scale;
      if (level > best) {
        best = level;
        if (level >= kSampleThreshold) result[f] = static_cast<int>(c) + 1;
      }
    }
  }
  return result;
}

std::vector<int> toneCodesFromMel(const float* mel, std::int64_t nMels, std::int64_t melFrames, std::int64_t bandStride,
                                  std::int64_t frameStride, int frameSamples, std::int64_t encoderFrames,
                                  MelScaling scaling) {
  checkFrame(frameSamples);
  const int count = toneCodeCount();
  std::vector<std::int64_t> bands(static_cast<std::size_t>(count));
  for (int c = 1; c <= count; ++c) bands[static_cast<std::size_t>(c - 1)] = toneCodeBand(c, nMels);
  const double threshold = scaling == MelScaling::raw ? kRawThreshold : kNormalizedThreshold;

  std::vector<int> result(static_cast<std::size_t>(std::max<std::int64_t>(encoderFrames, 0)), 0);
  std::vector<double> scores(static_cast<std::size_t>(count));
  for (std::int64_t f = 0; f < encoderFrames; ++f) {
    // Mel frames whose windows lie inside the frame.
    const std::int64_t begin = f * frameSamples;
    const std::int64_t firstMel = (begin + kWindow / 2 + kHop - 1) / kHop;
    const std::int64_t lastMel = std::min((begin + frameSamples - kWindow / 2) / kHop, melFrames - 1);
    if (firstMel > lastMel) continue;
    for (int c = 0; c < count; ++c) {
      double sum = 0;
      for (std::int64_t m = firstMel; m <= lastMel; ++m)
        sum += mel[bands[static_cast<std::size_t>(c)] * bandStride + m * frameStride];
      scores[static_cast<std::size_t>(c)] = sum / static_cast<double>(lastMel - firstMel + 1);
    }
    const auto best = std::max_element(scores.begin(), scores.end());
    std::vector<double> sorted = scores;
    std::nth_element(sorted.begin(), sorted.begin() + count / 2, sorted.end());
    if (*best - sorted[static_cast<std::size_t>(count / 2)] >= threshold) {
      result[static_cast<std::size_t>(f)] = static_cast<int>(best - scores.begin()) + 1;
    }
  }
  return result;
}

}  // namespace test_support::audio
