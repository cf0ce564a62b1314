#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/vad/vad_manager.h"

namespace kestrelvox {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Both operands are non-negative sample positions or counts.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

std::int64_t durationSamples(double seconds, const char* field) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be finite and not negative, got " +
                                formatDouble(seconds));
  }
  try {
    return secondsToSamples(seconds, VadManager::sampleRate);
  } catch (const std::out_of_range& e) {
    throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + ": " + e.what());
  }
}

struct CandidateSilence {
  std::int64_t start = 0;
  std::int64_t duration = 0;
  float minProbability = 1.0f;
};

// The pause a forced split cuts at, or null without candidates.
const CandidateSilence* chooseSplit(const std::vector<CandidateSilence>& candidates,
                                    const VadSegmentationConfig& config) {
  const CandidateSilence* best = nullptr;
  for (const CandidateSilence& c : candidates) {
    if (c.minProbability <= config.silenceThresholdForSplit && (best == nullptr || c.duration > best->duration)) {
      best = &c;
    }
  }
  if (best != nullptr || candidates.empty()) return best;
  if (!config.useMaxPossibleSilenceAtMaxSpeech) return &candidates.back();
  for (const CandidateSilence& c : candidates) {
    if (best == nullptr || c.duration > best->duration) best = &c;
  }
  return best;
}

}  // namespace

VadManager::SampleCounts VadManager::sampleCounts(const VadSegmentationConfig& config) {
  SampleCounts counts;
  counts.minSpeech = durationSamples(config.minSpeechDuration, "minSpeechDuration");
  counts.minSilence = durationSamples(config.minSilenceDuration, "minSilenceDuration");
  counts.padding = durationSamples(config.speechPadding, "speechPadding");
  counts.minSilenceAtMaxSpeech = durationSamples(config.minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
  if (config.maxSpeechDuration != std::numeric_limits<double>::infinity()) {
    const std::int64_t room = durationSamples(config.maxSpeechDuration, "maxSpeechDuration") - chunkSize;
    // room − 2 × padding without overflow, floored at 0.
    counts.maxSpeech = room < 0 || counts.padding >= room ? 0 : std::max<std::int64_t>(room - counts.padding - counts.padding, 0);
  }
  return counts;
}

VadManager::Thresholds VadManager::thresholds(const VadSegmentationConfig& segmentation) const {
  Thresholds t;
  if (segmentation.negativeThreshold) {
    t.speech = std::min(*segmentation.negativeThreshold + segmentation.negativeThresholdOffset, 1.0f);
  } else {
    t.speech = config.defaultThreshold;
  }
  t.negative = segmentation.effectiveNegativeThreshold(t.speech);
  return t;
}

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                          std::int64_t audioLengthSamples,
                                                                          float threshold,
                                                                          const VadSegmentationConfig& config) {
  const SampleCounts counts = sampleCounts(config);
  const std::int64_t total = audioLengthSamples;
  const float negative = config.effectiveNegativeThreshold(threshold);

  bool triggered = false;
  std::int64_t speechStart = 0;
  std::optional<std::int64_t> tempEnd;
  std::optional<float> lowest;
  std::vector<CandidateSilence> candidates;
  std::vector<SampleRange> ranges;

  const auto accept = [&](std::int64_t start, std::int64_t end) {
    if (start < end && end - start >= counts.minSpeech) ranges.push_back({start, std::min(end, total)});
  };
  const auto leaveSpeech = [&] {
    triggered = false;
    tempEnd.reset();
    lowest.reset();
  };
  // The silence that began at tempEnd ends the range once it lasts the
  // minimum silence; true when it did.
  const auto silenceEnds = [&](std::int64_t cur) {
    if (cur - *tempEnd < counts.minSilence) return false;
    accept(speechStart, *tempEnd);
    candidates.clear();
    leaveSpeech();
    return true;
  };

  bool openRangeAtEnd = false;
  const std::size_t n = probabilities.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float p = probabilities[i];
    const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
    const bool last = i + 1 == n;
    const bool speech = p >= threshold;  // false for NaN
    const bool silent = p < negative;    // false for NaN

    if (speech) {
      if (tempEnd) {
        const std::int64_t d = cur - *tempEnd;
        if (d > counts.minSilenceAtMaxSpeech) candidates.push_back({*tempEnd, d, lowest.value_or(1.0f)});
        tempEnd.reset();
        lowest.reset();
      }
      if (!triggered) {
        speechStart = cur;
        if (last) {
          openRangeAtEnd = true;
          break;
        }
        triggered = true;
        continue;
      }
    } else if (!triggered) {
      continue;
    }

    if (counts.maxSpeech && cur - speechStart > *counts.maxSpeech) {
      const CandidateSilence* split = chooseSplit(candidates, config);
      const std::int64_t resume = split != nullptr ? split->start + split->duration : cur;
      accept(speechStart, split != nullptr ? split->start : cur);
      candidates.clear();
      if (split == nullptr || resume >= cur) {
        leaveSpeech();
        continue;
      }
      speechStart = resume;
      if (silent) {
        tempEnd = cur;
        lowest = p;
        if (silenceEnds(cur)) continue;
      } else {
        tempEnd.reset();
        lowest.reset();
      }
      openRangeAtEnd = last;
      continue;
    }

    if (!silent) {
      openRangeAtEnd = last;
      continue;
    }
    if (!tempEnd) tempEnd = cur;
    lowest = lowest ? std::min(*lowest, p) : p;
    if (silenceEnds(cur)) continue;
    openRangeAtEnd = last;
  }
  if (openRangeAtEnd && speechStart < total && total - speechStart >= counts.minSpeech) {
    ranges.push_back({speechStart, total});
  }
  if (ranges.empty()) return ranges;

  const std::int64_t padding = counts.padding;
  ranges.front().start = std::max<std::int64_t>(ranges.front().start - padding, 0);
  for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
    SampleRange& here = ranges[k];
    SampleRange& next = ranges[k + 1];
    const std::int64_t gap = next.start - here.end;
    if (gap - padding < padding) {
      // Each side takes half of a gap too short for two paddings.
      const std::int64_t half = gap / 2;
      here.end = std::min(here.end + half, total);
      next.start = std::max<std::int64_t>(next.start - half, 0);
    } else {
      here.end = std::min(saturatingAdd(here.end, padding), total);
      next.start = std::max<std::int64_t>(next.start - padding, 0);
    }
  }
  ranges.back().end = std::min(saturatingAdd(ranges.back().end, padding), total);

  std::vector<SampleRange> kept;
  kept.reserve(ranges.size());
  for (SampleRange r : ranges) {
    r.start = std::clamp<std::int64_t>(r.start, 0, std::max<std::int64_t>(total, 0));
    r.end = std::clamp<std::int64_t>(r.end, r.start, std::max<std::int64_t>(total, r.start));
    if (r.start < r.end) kept.push_back(r);
  }
  return kept;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  if (results.empty() || totalSamples < 1) return {};
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const VadResult& r : results) probabilities.push_back(r.probability);
  std::vector<VadSegment> segments;
  for (const SampleRange& r : detectSpeechSampleRanges(probabilities, totalSamples, thresholds(config).speech, config)) {
    const std::int64_t start = std::clamp<std::int64_t>(r.start, 0, totalSamples);
    const std::int64_t end = std::clamp<std::int64_t>(r.end, start, totalSamples);
    segments.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  sampleCounts(config);  // refuses bad durations before the model runs
  const std::vector<VadResult> results = process(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> pieces;
  for (const VadSegment& segment : segmentSpeech(samples, config)) {
    const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
    const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

}  // namespace kestrelvox
