#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_config.h"
#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "kestrelvox/asr/streaming/catalogue/streaming_model_variant.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// One recognizer per live audio source (the microphone and the system's
// output on a call, say) without loading the same models twice. Per source
// it keeps at most one sliding-window recognizer (a stream) and at most one
// catalogue recognizer (an engine); all streams share one Parakeet TDT v3
// set that the session loads once, while every engine loads its own models.
//
// Thread-safe. No lock is held while models download or load or while a
// recognizer starts, resets or is cancelled, so other calls go on meanwhile.
// Creation for one source is coalesced: a call that finds the source's
// stream (or engine) still being created waits for it and returns the same
// recognizer, or fails with the same error; two first calls load the shared
// set once. A recognizer becomes visible through the getters only once it is
// started or loaded.
class SlidingWindowAsrSession {
 public:
  using StreamMap = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
  // Builds an engine without models; the session loads them.
  using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;

  // Engines come from the variant catalogue with a default model
  // configuration; the second form lets a caller supply them.
  SlidingWindowAsrSession();
  explicit SlidingWindowAsrSession(EngineFactory engineFactory);
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Installs the v3 int8 set into the default cache when missing and loads
  // it; does nothing once loaded. Download and load failures reach the
  // caller unchanged and leave the set absent.
  void loadModels();

  // The source's stream, created, loaded over the shared set and started
  // when there is none. An existing stream is returned as it is: `config` is
  // then ignored. Throws the loading error, SlidingWindowAsrError
  // modelsNotLoaded, or the new stream's loading or starting error; nothing
  // is registered after a failure.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  // Null when the source has no stream.
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the stream without stopping it: whoever holds it stops it.
  void removeStream(AudioSource source);
  StreamMap activeStreams() const;

  // The source's engine, built from `variant` and loaded when there is none;
  // an existing engine is returned whatever variant it came from. Never
  // touches the shared set. Throws the engine's loading error; nothing is
  // registered then.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  // Null when the source has no engine.
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Forgets the engine without resetting or cleaning it up.
  void removeEngine(AudioSource source);

  // Cancels every stream, resets every engine (a failing reset is
  // swallowed), then forgets them all and drops the session's hold on the
  // shared set. The session stays usable: the next stream loads it anew.
  void cleanup() noexcept;

 private:
  std::shared_ptr<SlidingWindowAsrManager> newStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<StreamingAsrManager> newEngine(StreamingModelVariant variant, AudioSource source);

  const AppLogger logger_{"SlidingWindowSession"};
  const EngineFactory engineFactory_;

  mutable std::mutex mutex_;
  std::optional<AsrModels> loadedModels_;
  StreamMap streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
  // Creations in flight, for the calls that coalesce with them.
  std::optional<std::shared_future<AsrModels>> modelsLoading_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<SlidingWindowAsrManager>>> streamsStarting_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<StreamingAsrManager>>> enginesLoading_;
};

}  // namespace kestrelvox
