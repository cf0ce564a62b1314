#include "test_support/audio/tone_spans.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace test_support::audio {

std::vector<std::string> toneSpanMismatches(std::span<const float> audio, double sampleRate,
                                            const std::vector<ToneSpan>& spans, std::size_t edge, double tolerance) {
  std::vector<ToneSpan> stretches;
  std::size_t total = 0;
  for (const ToneSpan& span : spans) {
    total += span.samples;
    if (!stretches.empty() && stretches.back().amplitude == span.amplitude) {
      stretches.back().samples += span.samples;
    } else {
      stretches.push_back(span);
    }
  }
  if (total != audio.size()) {
    return {std::to_string(audio.size()) + " samples where the spans make " + std::to_string(total)};
  }

  std::vector<std::string> mismatches;
  std::size_t start = 0;
  for (const ToneSpan& stretch : stretches) {
    const std::size_t from = start + edge;
    const std::size_t to = start + stretch.samples - std::min(edge, stretch.samples);
    const std::string where = "samples " + std::to_string(start) + " to " + std::to_string(start + stretch.samples);
    start += stretch.samples;
    if (from >= to) continue;
    if (stretch.amplitude == 0) {
      float peak = 0;
      for (std::size_t n = from; n < to; ++n) peak = std::max(peak, std::abs(audio[n]));
      if (peak >= 1e-4f) mismatches.push_back(where + ": silence expected, peak " + std::to_string(peak));
      continue;
    }
    double difference = 0;
    double energy = 0;
    for (std::size_t n = from; n < to; ++n) {
      const double tone = std::clamp(
          stretch.amplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / sampleRate), -1.0, 1.0);
      difference += (audio[n] - tone) * (audio[n] - tone);
      energy += tone * tone;
    }
    const double error = std::sqrt(difference / energy);
    if (!(error <= tolerance)) {
      mismatches.push_back(where + ": tone of amplitude " + std::to_string(stretch.amplitude) +
                           " expected, relative difference " + std::to_string(error));
    }
  }
  return mismatches;
}

}  // namespace test_support::audio
