#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"

// Where the windows of a long recording start and end. The frame energies
// are measured in one pass over the audio when the window starts need them;
// single probes read only the few samples they score into small stack
// buffers, never the whole recording.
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

// Frames summed side by side: each frame's own sum still runs in sample
// order, but the independent sums keep the processor busy.
constexpr std::int64_t kInterleavedFrames = 4;
// Frames read per block when measuring the energies.
constexpr std::int64_t kMeasureBlockFrames = 64;

// Sums of squares of `frames` whole frames from `samples` into `out`.
void wholeFrameSums(const float* samples, std::int64_t frames, double* out) {
  std::int64_t f = 0;
  for (; f + kInterleavedFrames <= frames; f += kInterleavedFrames) {
    const float* a = samples + f * kFrame;
    const float* b = a + kFrame;
    const float* c = b + kFrame;
    const float* d = c + kFrame;
    double sa = 0, sb = 0, sc = 0, sd = 0;
    for (std::int64_t k = 0; k < kFrame; ++k) {
      sa += static_cast<double>(a[k]) * a[k];
      sb += static_cast<double>(b[k]) * b[k];
      sc += static_cast<double>(c[k]) * c[k];
      sd += static_cast<double>(d[k]) * d[k];
    }
    out[f] = sa;
    out[f + 1] = sb;
    out[f + 2] = sc;
    out[f + 3] = sd;
  }
  for (; f < frames; ++f) {
    const float* a = samples + f * kFrame;
    double sum = 0;
    for (std::int64_t k = 0; k < kFrame; ++k) sum += static_cast<double>(a[k]) * a[k];
    out[f] = sum;
  }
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

double ChunkProcessor::FrameEnergies::sum(std::int64_t frame) {
  if (!measured_) measure();
  return sums_.at(static_cast<std::size_t>(frame));
}

void ChunkProcessor::FrameEnergies::measure() {
  const std::int64_t total = std::max<std::int64_t>(processor_->totalSamples, 0);
  std::vector<double> sums(static_cast<std::size_t>((total + kFrame - 1) / kFrame));
  const auto frames = static_cast<std::int64_t>(sums.size());
  processor_->requireSampleSource();
  std::vector<float> block(static_cast<std::size_t>(std::min(frames, kMeasureBlockFrames) * kFrame));
  for (std::int64_t first = 0; first < frames; first += kMeasureBlockFrames) {
    const std::int64_t begin = first * kFrame;
    const std::int64_t count = std::min(kMeasureBlockFrames * kFrame, total - begin);
    // Only what the source does not have is left for the zeros a probe's
    // fresh buffer would hold.
    const AudioSampleSource& source = *processor_->sampleSource;
    const std::int64_t available = std::clamp<std::int64_t>(source.sampleCount() - begin, 0, count);
    std::fill(block.begin() + available, block.begin() + count, 0.0f);
    source.copySamples(block.data(), begin, count);
    const std::int64_t whole = count / kFrame;
    wholeFrameSums(block.data(), whole, sums.data() + first);
    if (count > whole * kFrame) {
      double sum = 0;
      for (std::int64_t k = whole * kFrame; k < count; ++k) sum += static_cast<double>(block[k]) * block[k];
      sums[static_cast<std::size_t>(first + whole)] = sum;
    }
  }
  sums_ = std::move(sums);
  measured_ = true;
}

std::optional<bool> ChunkProcessor::FrameEnergies::quietBelow(std::int64_t begin, std::int64_t end,
                                                              double limit) const {
  if (!measured_ || begin < 0 || end <= begin || end > processor_->totalSamples) return std::nullopt;
  const std::int64_t first = begin / kFrame;
  const std::int64_t last = (end - 1) / kFrame;
  // One whole frame of the table: its sum is the probe's, to the bit.
  if (begin == first * kFrame && end == std::min(begin + kFrame, processor_->totalSamples)) {
    return rms(sums_[static_cast<std::size_t>(first)], end - begin) < limit;
  }
  // Otherwise the frames covering the stretch bound its sum from above; the
  // margin covers rounding, and a stretch near the limit is read instead.
  double bound = 0;
  for (std::int64_t f = first; f <= last; ++f) bound += sums_[static_cast<std::size_t>(f)];
  if (rms(bound, end - begin) < limit * (1.0 - 1e-9)) return true;
  return std::nullopt;
}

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

std::int64_t ChunkProcessor::speechEndSamples() const { return speechEndSamples(FrameEnergies(*this)); }

std::int64_t ChunkProcessor::speechEndSamples(const FrameEnergies& energies) const {
  requireSampleSource();
  if (totalSamples < 1) return totalSamples;
  std::array<float, kFrame> buffer{};
  std::int64_t end = totalSamples;
  while (true) {
    const std::int64_t begin = std::max<std::int64_t>(end - kFrame, 0);
    const std::optional<bool> quiet = energies.quietBelow(begin, end, kSpeechEndRms);
    if (quiet ? !*quiet : rms(sumOfSquares(*sampleSource, buffer, begin, end), end - begin) >= kSpeechEndRms) {
      return end;
    }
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
  FrameEnergies frameEnergies(*this);
  return silenceAlignedChunkStarts(chunkSamples, strideSamples, canUseWarmupPrefix, frameEnergies);
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix,
    FrameEnergies& frameEnergies) const {
  requireSampleSource();
  std::vector<ChunkStartDecision> starts{{0, false}};
  if (strideSamples <= 0) return starts;
  const std::int64_t lastFrame = (totalSamples - 1) / kFrame;

  // Candidate p = f * 1280 scores [p - 1280, p + 1280): the frames f - 1 and
  // f, whose sums the wide and the narrow search take from the table.
  std::vector<float> energies;
  std::vector<std::int64_t> positions;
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
        const float energy =
            end > begin
                ? static_cast<float>((frameEnergies.sum(f - 1) + frameEnergies.sum(f)) / static_cast<double>(end - begin))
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
  requireSampleSource();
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
  requireSampleSource();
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
