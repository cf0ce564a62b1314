#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_types.h"
#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The embedding of a stretch of audio (start and end seconds), or nothing
// when it cannot be computed.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

// The last stage of whole-file diarization: one recording-wide frame
// timeline from the windows and their local speakers' clusters, a speaker
// count and clusters per frame, runs of frames as speaker turns, merged,
// filtered and (by default) made mutually exclusive.
class OfflineReconstruction {
 public:
  OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"))
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // Turns ordered by start. `hardClusters`: per window, per local speaker,
  // the global cluster; values outside [0, K) and windows past the list mean
  // no cluster. Never fails.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder = nullptr) const;

  // Speaker id -> the mean embedding of its turns (not normalised).
  static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments);

 private:
  struct FrameClusters;
  struct FrameActivations;
  // The steps of buildSegments: the clusters' activations on the global
  // frame grid, the speaker count of each frame, the clusters chosen for
  // it, and the runs of frames per cluster as segments.
  FrameActivations accumulateActivations(const SegmentationOutput& segmentation,
                                         const std::vector<std::vector<std::int64_t>>& hardClusters,
                                         std::size_t clusterCount) const;
  std::vector<std::int64_t> speakerCountPerFrame(const FrameActivations& activations, std::int64_t maxCount) const;
  static FrameClusters chooseClusters(const FrameActivations& activations,
                                      const std::vector<std::int64_t>& speakerCountPerFrame, std::int64_t maxCount);
  static std::vector<TimedSpeakerSegment> segmentsOf(const FrameClusters& perFrame,
                                                     const FrameActivations& activations, double frameDuration,
                                                     const std::vector<std::vector<double>>& centroids);
  void applyZeroVoteReembed(FrameClusters& perFrameClusters, const std::vector<std::int64_t>& speakerCountPerFrame,
                            const FlatMatrix<double>& activationSums, double frameDuration,
                            const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const;
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace kestrelvox
