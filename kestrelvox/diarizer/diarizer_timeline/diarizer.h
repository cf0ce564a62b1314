#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_segment.h"
#include "kestrelvox/diarizer/diarizer_timeline/diarizer_speaker.h"
#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline.h"

namespace kestrelvox {

// The common interface of the per-frame speaker-slot diarizers. A caller
// feeds audio, asks the diarizer to run its model, and reads turns from its
// timeline or from the updates the processing calls return; it can also
// diarize a whole recording in one call, enrol a known voice into a slot,
// and end a stream so that every turn becomes final.
//
// A diarizer is driven by one caller at a time; its timeline locks itself and
// may be read from other threads meanwhile. Source rates that are absent or
// equal to targetSampleRate() mean the samples are already at the model's
// rate; others are converted first. Model-running calls check `stop` before
// each chunk and end with CancellationError. Every call that takes samples or
// a file refuses a NaN or infinite sample before changing anything, with the
// diarizer's own invalid-audio error naming its position.
class Diarizer {
 public:
  // (processed samples, total samples, model chunks completed)
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  virtual ~Diarizer() = default;

  // Whether a model is loaded and audio can be processed.
  virtual bool isAvailable() const = 0;
  // Model frames committed so far: the finalized frames of the current
  // stream, or all frames of the input after a whole-recording run.
  virtual std::int64_t numFramesProcessed() const = 0;
  // None while no model fixes them.
  virtual std::optional<std::int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<std::int64_t> numSpeakers() const = 0;
  // The timeline this diarizer writes to.
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Buffers audio for later processing.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
  // Runs the model on what is buffered and adds its output to the timeline;
  // none when the model produced nothing new.
  virtual std::optional<DiarizerTimelineUpdate> process(std::stop_token stop = {}) = 0;
  // addAudio, then process().
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate,
                                                        std::stop_token stop = {}) = 0;
  // Diarizes a whole recording. keepingEnrolledSpeakers: true keeps the
  // placed speakers (without turns), false removes them, none keeps them only
  // when nothing has been diarized yet.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback = {},
                                                            std::stop_token stop = {}) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback = {},
                                                            std::stop_token stop = {}) = 0;
  // A new stream: buffered audio and model state cleared, speakers removed.
  virtual void reset() = 0;
  // A new stream and the model released.
  virtual void cleanup() = 0;
  // Binds the voice in `audio` to a slot and names it; none when no speech
  // was found or the slot already carries a name that may not be replaced.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> name,
                                                         bool overwritingAssignedSpeakerName,
                                                         std::stop_token stop = {}) = 0;
  // Ends the stream: every remaining frame and turn becomes final. None when
  // no model output remained; a second call returns none.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop = {}) = 0;
};

// The overriding declarations of the Diarizer operations that feed audio,
// run the model, diarize whole recordings, enrol and end streams, with the
// interface's default arguments (calls through the implementation's own type
// use them too). Implementations write it once in their public section, so
// that their declarations cannot drift from the interface.
#define KESTRELVOX_DIARIZER_STREAM_OPERATIONS                                                                        \
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;      \
  std::optional<DiarizerTimelineUpdate> process(std::stop_token stop = {}) override;                                  \
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,                                      \
                                                std::optional<double> sourceSampleRate, std::stop_token stop = {})   \
      override;                                                                                                       \
  std::shared_ptr<DiarizerTimeline> processComplete(                                                                  \
      std::span<const float> samples, std::optional<double> sourceSampleRate,                                         \
      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,                                         \
      const ProgressCallback& progressCallback = {}, std::stop_token stop = {}) override;                             \
  std::shared_ptr<DiarizerTimeline> processComplete(                                                                  \
      const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers,                         \
      bool finalizeOnCompletion, const ProgressCallback& progressCallback = {}, std::stop_token stop = {}) override;  \
  void reset() override;                                                                                              \
  void cleanup() override;                                                                                            \
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,                                       \
                                                 std::optional<double> sourceSampleRate,                             \
                                                 std::optional<std::string> name,                                    \
                                                 bool overwritingAssignedSpeakerName, std::stop_token stop = {})     \
      override;                                                                                                       \
  std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop = {}) override

}  // namespace kestrelvox
