#include "kestrelvox/diarizer/diarization_der.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kestrelvox/diarizer/hungarian_assignment.h"

namespace kestrelvox::DiarizationDER {
namespace {

// Speakers numbered by first appearance, and each segment's number.
struct Labels {
  std::vector<std::string> names;
  std::vector<std::size_t> ofSegment;
};

Labels numberSpeakers(const std::vector<DERSpeakerSegment>& segments) {
  Labels labels;
  std::unordered_map<std::string, std::size_t> index;
  labels.ofSegment.reserve(segments.size());
  for (const auto& s : segments) {
    const auto [it, added] = index.try_emplace(s.speaker, labels.names.size());
    if (added) labels.names.push_back(s.speaker);
    labels.ofSegment.push_back(it->second);
  }
  return labels;
}

void requireFiniteTimes(const std::vector<DERSpeakerSegment>& segments, const char* list) {
  for (const auto& s : segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end)) {
      throw std::invalid_argument(std::string("DiarizationDER.compute: a time in ") + list + " is not finite");
    }
  }
}

// A frame index from a real position on the grid, clamped to [0, frames].
std::size_t clampToGrid(double position, std::size_t frames) {
  if (!(position > 0)) return 0;
  if (position >= static_cast<double>(frames)) return frames;
  return static_cast<std::size_t>(position);
}

// Flat frame-major 0/1 table: frame * speakers + speaker.
std::vector<std::uint8_t> activity(const std::vector<DERSpeakerSegment>& segments, const Labels& labels,
                                   std::size_t frames, double frameStep) {
  const std::size_t speakers = labels.names.size();
  std::vector<std::uint8_t> table(frames * speakers, 0);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& s = segments[k];
    if (!(s.start < s.end)) continue;
    const std::size_t first = clampToGrid(std::ceil(s.start / frameStep - 0.5), frames);
    const std::size_t last = clampToGrid(std::ceil(s.end / frameStep - 0.5), frames);
    const std::size_t speaker = labels.ofSegment[k];
    for (std::size_t f = first; f < last; ++f) table[f * speakers + speaker] = 1;
  }
  return table;
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
  if (!std::isfinite(frameStep) || !(frameStep > 0)) {
    throw std::invalid_argument("DiarizationDER.compute: frameStep must be finite and greater than zero");
  }
  if (!std::isfinite(collar) || collar < 0) {
    throw std::invalid_argument("DiarizationDER.compute: collar must be finite and not negative");
  }
  requireFiniteTimes(ref, "ref");
  requireFiniteTimes(hyp, "hyp");

  const Labels refLabels = numberSpeakers(ref);
  const Labels hypLabels = numberSpeakers(hyp);
  const std::size_t R = refLabels.names.size();
  const std::size_t H = hypLabels.names.size();

  double maxEnd = 0;
  for (const auto* list : {&ref, &hyp}) {
    for (const auto& s : *list) maxEnd = std::max(maxEnd, s.end);
  }
  const double gridSteps = std::ceil(maxEnd / frameStep);
  if (!(gridSteps < static_cast<double>(kMaxFrames))) {
    throw std::invalid_argument("DiarizationDER.compute: the frame grid would exceed 10^8 frames");
  }
  const std::size_t frames = static_cast<std::size_t>(gridSteps) + 1;
  // Many speakers over a long grid would ask for gigabytes: refuse before
  // allocating (division, so nothing overflows).
  const std::size_t speakers = std::max(R, H);
  if (speakers > 0 && (frames > kMaxTableCells / speakers || speakers > kMaxTableCells / speakers)) {
    throw std::invalid_argument("DiarizationDER.compute: " + std::to_string(speakers) + " speakers over " +
                                std::to_string(frames) + " frames would exceed 10^8 table cells");
  }

  DERResult result;
  if (R == 0 && H == 0) return result;

  const std::vector<std::uint8_t> refActive = activity(ref, refLabels, frames, frameStep);
  const std::vector<std::uint8_t> hypActive = activity(hyp, hypLabels, frames, frameStep);

  // Shared frames of every hypothesis and reference speaker, over the whole grid.
  std::vector<std::int64_t> overlap(H * R, 0);
  if (R > 0) {
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* refRow = refActive.data() + f * R;
      for (std::size_t h = 0; h < H; ++h) {
        if (hypActive[f * H + h] == 0) continue;
        std::int64_t* counts = overlap.data() + h * R;
        for (std::size_t r = 0; r < R; ++r) counts[r] += refRow[r];
      }
    }
  }

  // Hypothesis speaker -> reference speaker, or R when unmapped.
  std::vector<std::size_t> mappedTo(H, R);
  const std::size_t n = std::max(R, H);
  const std::int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
  std::vector<std::int64_t> cost(n * n, largest);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t r = 0; r < R; ++r) cost[h * n + r] = largest - overlap[h * R + r];
  }
  const std::vector<int> assignment = HungarianAssignment::solve(cost, static_cast<int>(n));
  for (std::size_t h = 0; h < H; ++h) {
    const int r = assignment[h];
    if (r >= 0 && static_cast<std::size_t>(r) < R && overlap[h * R + static_cast<std::size_t>(r)] > 0) {
      mappedTo[h] = static_cast<std::size_t>(r);
    }
  }

  std::vector<std::uint8_t> scored(frames, 1);
  if (collar > 0) {
    const double half = collar / 2;
    for (const auto& s : ref) {
      if (!(s.start < s.end)) continue;
      for (const double t : {s.start, s.end}) {
        const std::size_t from = clampToGrid(std::floor((t - half) / frameStep), frames);
        const std::size_t to = clampToGrid(std::ceil((t + half) / frameStep), frames);
        std::fill(scored.begin() + static_cast<std::ptrdiff_t>(from), scored.begin() + static_cast<std::ptrdiff_t>(to),
                  std::uint8_t{0});
      }
    }
  }

  std::int64_t missFrames = 0, falseAlarmFrames = 0, confusionFrames = 0, refFrames = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (scored[f] == 0) continue;
    const std::uint8_t* refRow = refActive.data() + f * R;
    const std::uint8_t* hypRow = hypActive.data() + f * H;
    std::int64_t nR = 0, nH = 0, nC = 0;
    for (std::size_t r = 0; r < R; ++r) nR += refRow[r];
    for (std::size_t h = 0; h < H; ++h) {
      if (hypRow[h] == 0) continue;
      ++nH;
      if (mappedTo[h] < R && refRow[mappedTo[h]] != 0) ++nC;
    }
    missFrames += std::max<std::int64_t>(nR - nH, 0);
    falseAlarmFrames += std::max<std::int64_t>(nH - nR, 0);
    confusionFrames += std::min(nR, nH) - nC;
    refFrames += nR;
  }

  result.miss = static_cast<double>(missFrames) * frameStep;
  result.falseAlarm = static_cast<double>(falseAlarmFrames) * frameStep;
  result.confusion = static_cast<double>(confusionFrames) * frameStep;
  result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
  result.der = result.totalRefSpeech > 0
                   ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                   : 0.0;
  for (std::size_t h = 0; h < H; ++h) {
    if (mappedTo[h] < R) result.mapping[hypLabels.names[h]] = refLabels.names[mappedTo[h]];
  }
  return result;
}

}  // namespace kestrelvox::DiarizationDER
