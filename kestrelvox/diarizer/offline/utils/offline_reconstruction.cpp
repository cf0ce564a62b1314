#include "kestrelvox/diarizer/offline/utils/offline_reconstruction.h"

#include <algorithm>
#include <cmath>

#include "kestrelvox/diarizer/offline/utils/zero_vote_reembedder.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

// The clusters chosen for every global frame: frame g holds count[g] ids
// starting at g x width.
struct OfflineReconstruction::FrameClusters {
  std::size_t width = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> count;

  FrameClusters(std::size_t frames, std::size_t width) : width(width), ids(frames * width, 0), count(frames, 0) {}
  void set(std::size_t g, std::int64_t cluster) {
    ids[g * width] = cluster;
    count[g] = 1;
  }
};

namespace {

std::string speakerId(std::int64_t cluster) {
  std::string id(1, 'S');
  id += std::to_string(cluster + 1);
  return id;
}

float clampUnit(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
}

}  // namespace

// What the chunks say about each global frame: per cluster the sum of its
// local speakers' largest activations and their mean over the chunks that
// voted for it; the sum of all local speakers' weights and how many chunks
// cover the frame.
struct OfflineReconstruction::FrameActivations {
  std::size_t frames;
  std::size_t clusters;
  FlatMatrix<double> activationSums;
  FlatMatrix<double> meanActivation;
  std::vector<double> speakerSum;
  std::vector<std::uint32_t> coverage;

  FrameActivations(std::size_t frames, std::size_t clusters)
      : frames(frames),
        clusters(clusters),
        activationSums(frames, clusters, 0.0),
        meanActivation(frames, clusters, 0.0),
        speakerSum(frames, 0.0),
        coverage(frames, 0) {}
};

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
  const double fd = segmentation.frameDuration;
  if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(fd > 0)) return {};
  const auto S = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
  const std::size_t K = std::max<std::size_t>(1, centroids.size());

  const FrameActivations activations = accumulateActivations(segmentation, hardClusters, K);
  const auto maxCount = static_cast<std::int64_t>(std::min(S, K));
  const std::vector<std::int64_t> counts = speakerCountPerFrame(activations, maxCount);
  FrameClusters perFrame = chooseClusters(activations, counts, maxCount);
  if (config_.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty()) {
    applyZeroVoteReembed(perFrame, counts, activations.activationSums, fd, centroids, spanEmbedder);
  }
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(segmentsOf(perFrame, activations, fd, centroids), gap));
}

OfflineReconstruction::FrameActivations OfflineReconstruction::accumulateActivations(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    std::size_t clusterCount) const {
  const double fd = segmentation.frameDuration;
  const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
  const auto F = static_cast<double>(segmentation.numFrames);
  const auto S = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
  const std::size_t K = clusterCount;
  const auto offset = [&](std::size_t c) {
    return c < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[c]
                                                : static_cast<double>(c) * config_.segmentation.windowDurationSeconds;
  };

  double end = 0;
  for (std::size_t c = 0; c < chunks; ++c) end = std::max(end, offset(c) + fd * F);
  const double frames = std::ceil(end / fd);
  // A timeline no array can hold is beyond any recording; keep at least one frame.
  const std::size_t T = frames >= 1 && frames < 1e12 ? static_cast<std::size_t>(frames) : 1;

  FrameActivations activations(T, K);
  std::vector<std::uint32_t> votes(T * K, 0);
  const std::vector<std::int64_t> unassigned(S, -2);

  for (std::size_t c = 0; c < chunks && c < segmentation.speakerWeights.size(); ++c) {
    const FlatMatrix<float>& weights = segmentation.speakerWeights[c];
    if (weights.rows() == 0) continue;
    const std::vector<std::int64_t>& a = c < hardClusters.size() ? hardClusters[c] : unassigned;
    const std::size_t locals = std::min(a.size(), weights.columns());
    const double o = offset(c);
    for (std::size_t f = 0; f < weights.rows(); ++f) {
      const auto row = weights.row(f);
      const double position = std::round((o + fd * static_cast<double>(f)) / fd);
      const std::size_t g =
          !(position > 0) ? 0 : std::min(T - 1, position >= static_cast<double>(T) ? T - 1 : static_cast<std::size_t>(position));
      double sum = 0;
      for (const float w : row) sum += w;
      activations.speakerSum[g] += sum;
      ++activations.coverage[g];
      for (std::size_t s = 0; s < locals; ++s) {
        const std::int64_t k = a[s];
        if (k < 0 || static_cast<std::size_t>(k) >= K) continue;
        bool seen = false;
        for (std::size_t p = 0; p < s; ++p) seen = seen || a[p] == k;
        if (seen) continue;
        float largest = row[s];
        for (std::size_t p = s + 1; p < locals; ++p) {
          if (a[p] == k) largest = std::max(largest, row[p]);
        }
        if (largest > 0) {
          activations.activationSums(g, static_cast<std::size_t>(k)) += largest;
          ++votes[g * K + static_cast<std::size_t>(k)];
        }
      }
    }
  }
  for (std::size_t i = 0; i < T * K; ++i) {
    if (votes[i] > 0) activations.meanActivation.values()[i] = activations.activationSums.values()[i] / votes[i];
  }
  return activations;
}

// The rounded mean of the local speakers' weights of each covered frame, at
// most `maxCount`; the histogram of the counts goes to the debug log.
std::vector<std::int64_t> OfflineReconstruction::speakerCountPerFrame(const FrameActivations& activations,
                                                                      std::int64_t maxCount) const {
  std::vector<std::int64_t> counts(activations.frames, 0);
  std::map<std::int64_t, std::size_t> histogram;
  for (std::size_t g = 0; g < activations.frames; ++g) {
    if (activations.coverage[g] == 0) continue;
    const double rounded = std::nearbyint(activations.speakerSum[g] / activations.coverage[g]);
    const std::int64_t count =
        std::isnan(rounded) ? 0 : static_cast<std::int64_t>(std::clamp(rounded, 0.0, static_cast<double>(maxCount)));
    counts[g] = count;
    ++histogram[count];
  }
  if (!histogram.empty()) {
    std::string line = "Speaker-count histogram ";
    bool first = true;
    for (const auto& [count, framesWithCount] : histogram) {
      line += (first ? "" : ", ") + std::to_string(count) + ":" + std::to_string(framesWithCount);
      first = false;
    }
    logger_.debug(line);
  }
  return counts;
}

// For each frame, its speaker count of the clusters with the largest
// activation sums, the lower-numbered first among equals.
OfflineReconstruction::FrameClusters OfflineReconstruction::chooseClusters(
    const FrameActivations& activations, const std::vector<std::int64_t>& speakerCountPerFrame, std::int64_t maxCount) {
  const std::size_t T = activations.frames;
  const std::size_t K = activations.clusters;
  FrameClusters perFrame(T, static_cast<std::size_t>(std::max<std::int64_t>(maxCount, 1)));
  std::vector<bool> taken(K);
  for (std::size_t g = 0; g < T; ++g) {
    const auto n = static_cast<std::size_t>(speakerCountPerFrame[g]);
    if (n == 0) continue;
    const auto row = activations.activationSums.row(g);
    std::fill(taken.begin(), taken.end(), false);
    const std::size_t chosen = std::min(n, K);
    for (std::size_t r = 0; r < chosen; ++r) {
      std::size_t best = K;
      for (std::size_t k = 0; k < K; ++k) {
        if (!taken[k] && (best == K || row[k] > row[best])) best = k;
      }
      taken[best] = true;
      perFrame.ids[g * perFrame.width + r] = static_cast<std::int64_t>(best);
    }
    perFrame.count[g] = static_cast<std::uint32_t>(chosen);
  }
  return perFrame;
}

// Each run of frames that hold a cluster as one segment of its speaker,
// scored by the cluster's mean activation over the run.
std::vector<TimedSpeakerSegment> OfflineReconstruction::segmentsOf(const FrameClusters& perFrame,
                                                                   const FrameActivations& activations,
                                                                   double frameDuration,
                                                                   const std::vector<std::vector<double>>& centroids) {
  const double fd = frameDuration;
  const std::size_t T = activations.frames;
  const std::size_t K = activations.clusters;
  struct Accumulator {
    double start = 0, end = 0, scoreSum = 0;
    std::int64_t frameCount = 0;
  };
  std::vector<std::optional<Accumulator>> open(K);
  std::vector<TimedSpeakerSegment> segments;
  const auto embeddingOf = [&](std::size_t k) {
    if (k < centroids.size()) return std::vector<float>(centroids[k].begin(), centroids[k].end());
    return std::vector<float>(centroids.empty() ? 0 : centroids.front().size(), 0.0f);
  };
  const auto emit = [&](std::size_t k, const Accumulator& run, double stop) {
    segments.emplace_back(speakerId(static_cast<std::int64_t>(k)), embeddingOf(k), static_cast<float>(run.start),
                          static_cast<float>(stop), clampUnit(run.scoreSum / static_cast<double>(run.frameCount)));
  };
  std::vector<bool> present(K);
  for (std::size_t g = 0; g < T; ++g) {
    const double t = fd * static_cast<double>(g);
    std::fill(present.begin(), present.end(), false);
    for (std::uint32_t r = 0; r < perFrame.count[g]; ++r) {
      const std::int64_t k = perFrame.ids[g * perFrame.width + r];
      if (k >= 0 && static_cast<std::size_t>(k) < K) present[static_cast<std::size_t>(k)] = true;
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (open[k] && !present[k]) {
        if (open[k]->start < t) emit(k, *open[k], t);
        open[k].reset();
      }
    }
    for (std::size_t k = 0; k < K; ++k) {
      if (!present[k]) continue;
      const double e = activations.meanActivation(g, k);
      if (open[k]) {
        open[k]->end = t + fd;
        open[k]->scoreSum += e;
        ++open[k]->frameCount;
      } else {
        open[k] = Accumulator{t, t + fd, e, 1};
      }
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    if (open[k] && open[k]->start < open[k]->end) emit(k, *open[k], open[k]->end);
  }
  return segments;
}

void OfflineReconstruction::applyZeroVoteReembed(FrameClusters& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const FlatMatrix<double>& activationSums, double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
  const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                   config_.zeroVoteReembed.minDurationSeconds);
  for (const auto& [a, b] : runs) {
    const double start = frameDuration * static_cast<double>(a);
    const double stop = frameDuration * static_cast<double>(b);
    const std::string span = "Zero-vote re-embed [" + platform::sys::formatFixed(start, 2) + "s\u2013" +
                             platform::sys::formatFixed(stop, 2) + "s]: ";
    std::optional<ZeroVoteReembedder::Assignment> chosen;
    if (const auto embedding = spanEmbedder(start, stop)) {
      chosen = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
    }
    if (!chosen) {
      logger_.warning(span + "embedding failed; keeping tie-break assignment");
      continue;
    }
    for (auto g = static_cast<std::size_t>(a); g < static_cast<std::size_t>(b); ++g) perFrameClusters.set(g, chosen->index);
    std::string cosines;
    for (std::size_t k = 0; k < chosen->cosines.size(); ++k) {
      cosines += (k ? ", " : "") + platform::sys::formatFixed(chosen->cosines[k], 3);
    }
    logger_.info(span + "assigned " + speakerId(chosen->index) + " (cosines [" + cosines + "])");
  }
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return segments;
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  merged.reserve(segments.size());
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& b = segments[i];
    const double gap = static_cast<double>(b.startTimeSeconds()) - static_cast<double>(current.endTimeSeconds());
    if (b.speakerId() == current.speakerId() && gap <= gapThreshold) {
      const double dA = static_cast<double>(current.endTimeSeconds()) - current.startTimeSeconds();
      const double dB = static_cast<double>(b.endTimeSeconds()) - b.startTimeSeconds();
      const double quality = dA + dB > 0 ? (dA * current.qualityScore() + dB * b.qualityScore()) / (dA + dB)
                                         : (static_cast<double>(current.qualityScore()) + b.qualityScore()) * 0.5;
      current = TimedSpeakerSegment(current.speakerId(), current.embedding(), current.startTimeSeconds(),
                                    std::max(current.endTimeSeconds(), b.endTimeSeconds()), clampUnit(quality));
    } else {
      merged.push_back(current);
      current = b;
    }
  }
  merged.push_back(current);
  return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::erase_if(segments, [minimum](const TimedSpeakerSegment& s) {
    return s.endTimeSeconds() - s.startTimeSeconds() < minimum;
  });
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(segments) : segments;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> output;
  output.reserve(segments.size());
  for (const TimedSpeakerSegment& segment : segments) {
    const float start =
        output.empty() ? segment.startTimeSeconds() : std::max(segment.startTimeSeconds(), output.back().endTimeSeconds());
    const float end = segment.endTimeSeconds();
    if (end <= start || end - start < minimum) continue;
    const float duration = end - segment.startTimeSeconds();
    const double factor = duration <= 0 ? 1.0 : static_cast<double>(end - start) / duration;
    output.emplace_back(segment.speakerId(), segment.embedding(), start, end,
                        clampUnit(segment.qualityScore() * factor));
  }
  return output;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, std::size_t> counts;
  for (const TimedSpeakerSegment& segment : segments) {
    std::vector<float>& sum = sums[segment.speakerId()];
    if (sum.size() < segment.embedding().size()) sum.resize(segment.embedding().size(), 0.0f);
    for (std::size_t i = 0; i < segment.embedding().size(); ++i) sum[i] += segment.embedding()[i];
    ++counts[segment.speakerId()];
  }
  for (auto& [id, sum] : sums) {
    const float scale = 1.0f / static_cast<float>(counts[id]);
    for (float& v : sum) v *= scale;
  }
  return sums;
}

}  // namespace kestrelvox
