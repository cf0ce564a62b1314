#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer.h"
#include "kestrelvox/diarizer/sortformer/sortformer_models.h"
#include "kestrelvox/diarizer/sortformer/sortformer_state_updater.h"
#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"
#include "kestrelvox/download/sortformer_config.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The streaming Sortformer diarizer. Audio in pieces of any length is
// brought to 16 kHz, turned into log-mel frames by a streaming front end
// that keeps only the samples and frames still needed, cut into chunks with
// left and right context, and run through the model with the speaker cache
// and FIFO; each chunk's own frames go to the timeline as finalized frames,
// the last chunk's right context as tentative ones. It also diarizes whole
// recordings, ends streams and enrols known speakers by priming the cache.
//
// One mutex guards the state and serialises model calls; the timeline's own
// lock is taken after it, and a speaker's after that.
class SortformerDiarizer : public Diarizer {
 public:
  // The timeline takes every setting of `timelineConfig` but the slot count,
  // which is the model's (4). Throws std::invalid_argument for a timeline
  // configuration it refuses, SortformerError::configurationError for
  // unusable sizes.
  explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault);

  // Loads the model from a local source (compiled first).
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
  // Installs models loaded by the caller.
  void initialize(SortformerModels models);

  const SortformerConfig& config() const { return config_; }
  SortformerStreamingState state() const;

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
  }
  std::optional<std::int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;

  // addAudio buffers audio without a model too, and drops audio given after
  // finalizeSession() (with one warning) until reset(); for a rate it cannot
  // use it throws the converter's error with nothing buffered. process runs
  // every chunk the buffered features allow; a failure after some chunks ran
  // still adds those chunks to the timeline, and the chunk that failed stays
  // buffered for the next call.
  KESTRELVOX_DIARIZER_STREAM_OPERATIONS;

 private:
  struct ChunkFeatures {
    std::vector<float> mel;
    std::int64_t melLength = 0;
    std::int64_t leftOffset = 0;
    // Where the chunk's own part ends in featureBuffer_ (mel frames).
    std::int64_t end = 0;
  };
  // The chunks that ran in one loop, and the error that ended it, if any.
  struct ChunkRun {
    std::optional<DiarizerChunkResult> chunk;
    std::exception_ptr error;
  };

  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void intakeLocked(std::span<const float> samples);
  void resetMelStreamLocked();
  void resetBuffersLocked(bool keepingSpeakers);
  void validateConfigMatch(const SortformerModels& models) const;
  void preprocessAudioToFeaturesLocked();
  void emitMelFramesLocked(std::int64_t count);
  void padAndEmitRemainingMelLocked();
  std::optional<ChunkFeatures> peekNextChunkFeaturesLocked() const;
  void consumeChunkFeaturesLocked(const ChunkFeatures& chunk);
  StreamingUpdateResult runChunkLocked(std::span<const float> mel, std::int64_t melLength, std::int64_t leftContext,
                                       std::int64_t rightContext);
  ChunkRun makeStreamingChunkLocked(const std::stop_token& stop);
  std::optional<DiarizerTimelineUpdate> addChunkLocked(const DiarizerChunkResult& chunk);
  std::optional<DiarizerTimelineUpdate> processLocked(const std::stop_token& stop);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerLocked(std::span<const float> samples,
                                                       const std::optional<std::string>& name,
                                                       bool overwritingAssignedSpeakerName, const std::string& who,
                                                       const std::stop_token& stop);
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback,
                                                          const std::stop_token& stop);

  const SortformerConfig config_;
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  std::int64_t realSamplesReceived_ = 0;
  bool finalized_ = false;
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  AudioMelSpectrogram melSpectrogram_;
  AudioMelSpectrogram::FlatResult melScratch_;
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0;
  std::int64_t melFramesEmitted_ = 0;
  bool melInputExhausted_ = false;
  bool warnedDroppedAudio_ = false;
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace kestrelvox
