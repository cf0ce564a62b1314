#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_state_engine.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"

namespace kestrelvox {

// A long-lived speaking session for one voice: texts go in with enqueue(),
// one continuous stream of frames comes out of frames(). Each text is an
// utterance, cut into chunks spoken one after another; the voice
// conditioning is computed once and reused for every chunk. On the IO path
// (gpu, ane) the session keeps the voice's key-value cache and clones it per
// chunk; on the state path (aneState) it keeps a half-precision snapshot of
// the stateful model's cache and restores it per chunk.
//
// The session owns its generation thread (started by start(), joined by
// cancel() and the destructor). Neither that thread nor the frame stream's
// termination handler holds the session: they share only its generation
// core. Ending the frame stream for any reason (spoken out, failed, or
// cancelled by its consumer) stops generation and closes the text input.
class PocketTtsSession {
 public:
  using AudioFrame = PocketTtsSynthesizer::AudioFrame;

  // What both paths need.
  struct Common {
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    platform::ml::Model mimiModel;
    PocketTtsMimiKeys mimiKeys;
    platform::ml::MultiArray bosEmb;
    float temperature = PocketTtsConstants::temperature;
    std::uint64_t seed = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
  };
  // The IO path's models, keys and voice cache; a chunk fails with
  // "PocketTTS session misconfigured: IO models missing" when one is absent.
  struct IOPath {
    std::optional<PocketTtsSynthesizer::KVCacheState> voiceKVSnapshot;
    std::optional<platform::ml::Model> condModel, condPrefillModel;
    bool useCondPrefill = false;
    std::optional<platform::ml::Model> stepModel, flowModel;
    std::optional<PocketTtsLayerKeys> condLayerKeys, condPrefillLayerKeys, flowlmLayerKeys;
  };
  // The state path: both functions of the stateful model and the voice,
  // conditioned on the first chunk.
  struct StatePath {
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> voiceData;
  };

  PocketTtsSession(Common common, IOPath io);
  PocketTtsSession(Common common, StatePath state);
  // Cancels and waits for the generation thread.
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // The frame stream, for its one consumer.
  AsyncStream<AudioFrame> frames() const;
  // Queues one text; dropped once the text input is closed.
  void enqueue(std::string text);
  // Closes the text input: what is queued is still spoken, then frames end.
  void finish();
  // Stops generation, closes the text input and returns once the generation
  // thread has ended; frames end without error. A second call returns at
  // once.
  void cancel();
  // Launches the generation thread; a second call does nothing.
  void start();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::mutex mutex_;  // guards the fields below
  std::jthread thread_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace kestrelvox
