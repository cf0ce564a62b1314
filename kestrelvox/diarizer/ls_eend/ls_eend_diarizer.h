#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer.h"
#include "kestrelvox/diarizer/ls_eend/ls_eend_feature_provider.h"
#include "kestrelvox/diarizer/ls_eend/ls_eend_model.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The LS-EEND diarizer: audio goes into the feature front end, each ready
// chunk through the model, and the per-frame probabilities to the timeline
// as finalized frames. Streams, whole recordings and enrolment of a named
// speaker, with a full rollback when the enrolment does not take.
//
// It holds no lock of its own: the model, the front end and the timeline
// each lock themselves, never two at once. Calls on one diarizer must not
// overlap.
class LSEENDDiarizer : public Diarizer {
 public:
  // No model: the timeline follows `timelineConfig`, or defaults(1, 0.1).
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Attaches the model; the timeline takes its slot count and frame duration.
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Loads the variant's model (CPU only, default models directory), then
  // attaches it.
  static std::shared_ptr<LSEENDDiarizer> make(ModelNames::LSEEND::Variant variant,
                                              ModelNames::LSEEND::StepSize stepSize,
                                              std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // Attaches a model to a new stream (a new front end and timeline).
  void initialize(std::shared_ptr<LSEENDModel> model);
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
                  const DownloadProgressHandler& progressHandler = {});

  void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }

  bool isAvailable() const override { return isAvailable_; }
  // The timeline's finalized frames.
  std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
  std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
  std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
  std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

  // addAudio with nothing to add never fails; otherwise the front end is
  // needed. process runs every ready chunk, all frames finalized; a failure
  // after some chunks ran still adds their frames to the timeline before
  // passing on. cleanup releases the model and front end; the timeline stays
  // readable. An error while enrollSpeaker runs rolls the front end, the
  // timeline and the frame counter back, as a refusal does, before passing
  // on.
  KESTRELVOX_DIARIZER_STREAM_OPERATIONS;

 private:
  void attach(std::shared_ptr<LSEENDModel> model);
  std::optional<DiarizerTimelineUpdate> runReadyChunks(bool recordFrames, const ProgressCallback& progress,
                                                       const std::stop_token& stop);
  std::shared_ptr<DiarizerTimeline> completeAfterIntake(bool finalizeOnCompletion, const ProgressCallback& progress,
                                                        const std::stop_token& stop);
  void startCompleteRun(std::optional<bool> keepingEnrolledSpeakers);

  AppLogger logger_;
  std::shared_ptr<LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  DiarizerTimelineConfig timelineConfig_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  bool isAvailable_ = false;
  std::optional<std::int64_t> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<std::int64_t> numSpeakers_;
  std::int64_t framesFedToModel_ = 0;
  bool finalized_ = false;
};

}  // namespace kestrelvox
