#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"

// Where the windows of a long recording start and end. Probes read only the
// few samples they score into small stack buffers: the source is usually a
// memory-mapped file of the whole recording.
namespace kestrelvox {

namespace {

using chunk_samples::kFrame;
using chunk_samples::kHopMargin;
using chunk_samples::kModelWindow;
constexpr std::int64_t kMinSeamOverlap = 7680;
constexpr std::int64_t kWideSearchFrames = 50;
constexpr std::int64_t kNarrowSearchFrames = 6;
constexpr std::int64_t kEnergyHalfWindow = 1280;
constexpr std::int64_t kWarmupProbeFrame = 320;
constexpr std::int64_t kWarmupQuietSpan = 3200;
constexpr double kWideSilenceRatio = 0.05;
constexpr double kNarrowSilenceRatio = 0.35;
constexpr double kWarmupRecheckRatio = 0.8;
constexpr double kSpeechEndRms = 0.0005;
constexpr double kWarmupQuietRms = 0.003;

// Sum of squares of [begin, end) read from the source through `buffer`,
// which holds at least end - begin samples.
double sumOfSquares(const AudioSampleSource& source, std::span<float> buffer, std::int64_t begin, std::int64_t end) {
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(end - begin, 0));
  if (count == 0) return 0;
  const std::span<float> part = buffer.first(count);
  std::fill(part.begin(), part.end(), 0.0f);
  source.copySamples(part.data(), begin, end - begin);
  double sum = 0;
  for (float sample : part) sum += static_cast<double>(sample) * sample;
  return sum;
}

double rms(double sumSquares, std::int64_t count) {
  return count > 0 ? std::sqrt(sumSquares / static_cast<double>(count)) : 0.0;
}

// The upper median: element n / 2 of the values in ascending order.
float upperMedian(std::vector<float> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

bool acceptsAsSilence(float energy, float median, double ratio) {
  return median > 0 ? energy <= ratio * median : energy <= 0;
}

}  // namespace

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
  ChunkLayout layout;
  layout.melContextSamples = melChunkContext ? melContextSamples : 0;
  layout.chunkSamples = std::max(kModelWindow - layout.melContextSamples - kHopMargin, kFrame) / kFrame * kFrame;
  layout.strideSamples = strideSamples(layout.chunkSamples);
  layout.warmupPrefixSamples = !melChunkContext && modelVersion == AsrModelVersion::v3
                                   ? static_cast<std::int64_t>(noMelWarmupPrefixFrames) * kFrame
                                   : 0;
  return layout;
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
  // An overlap that is not a finite, representable sample count is treated
  // as none: the windows then simply abut.
  const double wanted = overlapSeconds * ASRConstants::sampleRate;
  const std::int64_t wantedSamples =
      std::isfinite(wanted) && wanted > 0 && wanted < static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)
          ? static_cast<std::int64_t>(wanted)
          : 0;
  const std::int64_t overlap = std::min(chunkSamples / 2, wantedSamples) / kFrame * kFrame;
  return std::max(chunkSamples - overlap, kFrame) / kFrame * kFrame;
}

std::int64_t ChunkProcessor::speechEndSamples() const {
  if (totalSamples < 1) return totalSamples;
  std::array<float, kFrame> buffer{};
  std::int64_t end = totalSamples;
  while (true) {
    const std::int64_t begin = std::max<std::int64_t>(end - kFrame, 0);
    if (rms(sumOfSquares(*sampleSource, buffer, begin, end), end - begin) >= kSpeechEndRms) return end;
    if (end <= kFrame) return totalSamples;
    end -= kFrame;
  }
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
  std::vector<ChunkStartDecision> starts{{0, false}};
  if (strideSamples <= 0) return starts;
  for (std::int64_t start = strideSamples; start < totalSamples; start += strideSamples)
    starts.push_back({start, false});
  return starts;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix) const {
  std::vector<ChunkStartDecision> starts{{0, false}};
  if (strideSamples <= 0) return starts;
  const std::int64_t lastFrame = (totalSamples - 1) / kFrame;

  // Candidate p = f * 1280 scores [p - 1280, p + 1280): the frames f - 1 and
  // f. Each frame's sum of squares is read once per seam and shared by the
  // wide and the narrow search.
  std::array<float, kFrame> buffer{};
  std::vector<double> frameSums;
  std::vector<float> energies;
  std::vector<std::int64_t> positions;
  frameSums.reserve(2 * kWideSearchFrames + 2);
  energies.reserve(2 * kWideSearchFrames + 1);
  positions.reserve(2 * kWideSearchFrames + 1);

  std::int64_t prev = 0;
  for (std::int64_t nominal = strideSamples; nominal < totalSamples; nominal += strideSamples) {
    const std::int64_t nominalFrame = nominal / kFrame;
    const std::int64_t minStart = prev + kFrame;
    const std::int64_t maxStart = prev + chunkSamples - kMinSeamOverlap;
    const std::int64_t fallback = std::min(maxStart, std::max(nominalFrame * kFrame, minStart));

    const std::int64_t firstFrame = std::max<std::int64_t>(1, nominalFrame - kWideSearchFrames);
    const std::int64_t endFrame = std::min(lastFrame, nominalFrame + kWideSearchFrames);
    frameSums.clear();
    for (std::int64_t f = firstFrame - 1; f <= endFrame; ++f) {
      frameSums.push_back(sumOfSquares(*sampleSource, buffer, f * kFrame, std::min((f + 1) * kFrame, totalSamples)));
    }

    // Scores the candidates of frames [from, to]; returns the best's index.
    auto search = [&](std::int64_t from, std::int64_t to) -> std::optional<std::size_t> {
      energies.clear();
      positions.clear();
      std::optional<std::size_t> best;
      for (std::int64_t f = from; f <= to; ++f) {
        const std::int64_t p = f * kFrame;
        if (p <= prev || p > maxStart) continue;
        const std::int64_t begin = std::max<std::int64_t>(p - kEnergyHalfWindow, 0);
        const std::int64_t end = std::min(p + kEnergyHalfWindow, totalSamples);
        const std::size_t at = static_cast<std::size_t>(f - firstFrame);
        const float energy =
            end > begin ? static_cast<float>((frameSums[at] + frameSums[at + 1]) / static_cast<double>(end - begin))
                        : 0.0f;
        if (!best || energy < energies[*best]) best = energies.size();
        energies.push_back(energy);
        positions.push_back(p);
      }
      return best;
    };

    std::optional<ChunkStartDecision> chosen;
    if (auto best = search(firstFrame, endFrame)) {
      const float median = upperMedian(energies);
      const float energy = energies[*best];
      const std::int64_t candidate = positions[*best];
      if (acceptsAsSilence(energy, median, kWideSilenceRatio)) {
        chosen = ChunkStartDecision{candidate, false};
        if (canUseWarmupPrefix && shouldUseWarmupPrefix(candidate)) {
          chosen->useWarmupPrefix = true;
          const std::int64_t tail = candidate + chunkSamples - kMinSeamOverlap;
          if (median > 0 && candidate < fallback && tail < totalSamples) {
            const double limit = kWarmupRecheckRatio * median;
            if (boundaryEnergyScore(fallback, kEnergyHalfWindow) > limit &&
                boundaryEnergyScore(tail, kEnergyHalfWindow) > limit) {
              chosen = ChunkStartDecision{fallback, false};
            }
          }
        }
      }
    }
    if (!chosen) {
      const std::int64_t from = std::max<std::int64_t>(1, nominalFrame - kNarrowSearchFrames);
      const std::int64_t to = std::min(lastFrame, nominalFrame + kNarrowSearchFrames);
      chosen = ChunkStartDecision{fallback, false};
      if (auto best = search(from, to)) {
        if (acceptsAsSilence(energies[*best], upperMedian(energies), kNarrowSilenceRatio)) {
          chosen->start = positions[*best];
        }
      }
    }
    if (chosen->start <= prev) chosen->start = std::min(prev + strideSamples, totalSamples);
    starts.push_back(*chosen);
    prev = chosen->start;
  }
  return starts;
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
  std::array<float, kWarmupProbeFrame> buffer{};
  std::int64_t quiet = 0;
  for (std::int64_t at = std::max<std::int64_t>(position, 0); at < totalSamples; at += kWarmupProbeFrame) {
    const std::int64_t end = std::min(at + kWarmupProbeFrame, totalSamples);
    if (rms(sumOfSquares(*sampleSource, buffer, at, end), end - at) >= kWarmupQuietRms) return true;
    quiet += end - at;
    if (quiet >= kWarmupQuietSpan) return false;
  }
  return true;
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const {
  const std::int64_t begin = std::max<std::int64_t>(center - halfWindowSamples, 0);
  const std::int64_t end = std::min(center + halfWindowSamples, totalSamples);
  if (end <= begin) return 0;
  // Read in slices so any half-width works with the small buffer.
  std::array<float, 2 * kEnergyHalfWindow> buffer{};
  double sum = 0;
  for (std::int64_t at = begin; at < end; at += static_cast<std::int64_t>(buffer.size())) {
    sum += sumOfSquares(*sampleSource, buffer, at, std::min(at + static_cast<std::int64_t>(buffer.size()), end));
  }
  return static_cast<float>(sum / static_cast<double>(end - begin));
}

bool ChunkProcessor::isFinalWindow(std::int64_t nominalEnd, std::int64_t speechEnd, bool trimsTrailingSilence) const {
  if (nominalEnd >= totalSamples) return true;
  return trimsTrailingSilence && nominalEnd >= speechEnd;
}

std::vector<ChunkProcessor::WindowPlan> ChunkProcessor::planWindows(const ChunkLayout& layout,
                                                                    const std::vector<ChunkStartDecision>& starts,
                                                                    std::int64_t speechEnd,
                                                                    bool trimsTrailingSilence) const {
  std::vector<WindowPlan> plans;
  const std::int64_t window = layout.chunkSamples;
  ChunkStartDecision decision = starts.empty() ? ChunkStartDecision{} : starts.front();
  std::int64_t start = decision.start;
  int index = 0;
  while (start < totalSamples) {
    std::int64_t prefix = index > 0 && decision.useWarmupPrefix ? std::min(start, layout.warmupPrefixSamples) : 0;
    if (trimsTrailingSilence) {
      // The last window reaches back over audio its predecessor decoded, so
      // that it still holds close to a full window of speech.
      const std::int64_t remainingSpeech = std::min(totalSamples, speechEnd) - start;
      if (isFinalWindow(start + std::max(window - prefix, kFrame), speechEnd, true) && start > 0 &&
          remainingSpeech > 0) {
        const std::int64_t q = (window - remainingSpeech) / kFrame;
        if (q > 0) prefix = std::max(prefix, std::min(q * kFrame, start / kFrame * kFrame));
      }
    }
    const std::int64_t nominalEnd = start + std::max(window - prefix, kFrame);
    const bool last = isFinalWindow(nominalEnd, speechEnd, trimsTrailingSilence);
    std::int64_t readEnd = std::min(nominalEnd, totalSamples);
    if (trimsTrailingSilence && last && speechEnd < readEnd) readEnd = speechEnd;
    // Nothing but trailing silence is left.
    if (start >= readEnd) break;

    WindowPlan plan;
    plan.index = index;
    plan.start = start;
    plan.prefix = prefix;
    plan.nominalEnd = nominalEnd;
    plan.readEnd = readEnd;
    plan.contextSamples = prefix == 0 && index > 0 ? std::min(layout.melContextSamples, start) : 0;
    plan.readStart = std::max<std::int64_t>(start - std::max(prefix, plan.contextSamples), 0);
    plan.globalStart = prefix > 0 ? plan.readStart : start;
    plan.isLastChunk = last;
    if (prefix > 0) plan.emitTokensAfterGlobalFrame = start / kFrame;
    plans.push_back(plan);

    ++index;
    if (last) break;
    if (static_cast<std::size_t>(index) < starts.size()) {
      decision = starts[static_cast<std::size_t>(index)];
      start = decision.start;
    } else {
      start += layout.strideSamples;
      decision = ChunkStartDecision{start, false};
    }
  }
  return plans;
}

}  // namespace kestrelvox
