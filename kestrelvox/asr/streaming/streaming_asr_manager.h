#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

// The one interface through which the live-audio recognizers are driven when
// the caller does not care which model family it holds.
//
// Calling order every recognizer expects: loadModels() once; then any number
// of appendAudio() and processBufferedAudio() in alternation, with
// getPartialTranscript() at any time; then finish(); then reset() to start
// another stream on the same models, or cleanup() to release them.
//
// Every implementation is thread-safe: its operations are serialised under
// one internal mutex, so a recognizer may be shared between threads (values
// are held as std::shared_ptr<StreamingAsrManager>). The operations block the
// calling thread until their work is done. Failures are the recognizers' own
// errors (for example ASRError::notInitialized before the models are loaded).
namespace kestrelvox {

// Receives the whole transcript so far. Called from inside the recognizer's
// processing, on whichever thread drives it, so it must be safe to call from
// any thread and must not call back into the recognizer.
using PartialTranscriptCallback = std::function<void(const std::string& transcript)>;

class StreamingAsrManager {
 public:
  virtual ~StreamingAsrManager() = default;

  // Human-readable name of the recognizer with its chunk size or mode.
  virtual std::string displayName() const = 0;
  // Obtains the compiled models (downloading what the local cache lacks),
  // loads them and prepares the streaming state.
  virtual void loadModels() = 0;
  // Converts the buffer, whatever its format, to 16 kHz mono float samples
  // and appends them to the pending audio; runs no model.
  virtual void appendAudio(const platform::audio::PCMBuffer& buffer) = 0;
  // Runs the models over the pending audio that forms complete chunks and
  // keeps the rest pending. A recognizer that decodes in batch may leave all
  // work to finish().
  virtual void processBufferedAudio() = 0;
  // Processes the audio still pending and returns the final transcript.
  virtual std::string finish() = 0;
  // Drops pending audio, decoding state and accumulated text; loaded models
  // stay loaded.
  virtual void reset() = 0;
  // Resets and releases the models. Never fails.
  virtual void cleanup() noexcept = 0;
  // Installs the callback that receives the transcript while audio is
  // processed, replacing any earlier one; an empty function removes it.
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  // The transcript of everything decoded so far.
  virtual std::string getPartialTranscript() const = 0;
};

// Per-token and end-of-utterance detail, offered beside StreamingAsrManager
// by the recognizers that record it; callers ask with
// std::dynamic_pointer_cast.
class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  // For each recognized token, in order, its time in milliseconds from the
  // start of the stream.
  virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  // For each recognized token, in order, its raw vocabulary piece.
  virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  // The stream times, in milliseconds, at which an end of utterance was
  // confirmed.
  virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace kestrelvox
