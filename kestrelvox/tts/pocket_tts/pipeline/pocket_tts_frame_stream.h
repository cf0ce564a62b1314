#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"

namespace kestrelvox {

class PocketTtsSession;

// The frames of one streaming synthesis, with what produces them: the
// generation thread it owns, or on the stateful placement the session
// speaking the text. Move-only. Dropping it (or cancel()) ends the stream,
// which stops generation; the destructor then waits for the producer, so
// nothing runs on after it.
class PocketTtsFrameStream {
 public:
  using AudioFrame = PocketTtsSynthesizer::AudioFrame;

  PocketTtsFrameStream(AsyncStream<AudioFrame> frames, std::jthread producer);
  PocketTtsFrameStream(AsyncStream<AudioFrame> frames, std::shared_ptr<PocketTtsSession> session);
  PocketTtsFrameStream(PocketTtsFrameStream&& other) noexcept;
  PocketTtsFrameStream& operator=(PocketTtsFrameStream&& other) noexcept;
  PocketTtsFrameStream(const PocketTtsFrameStream&) = delete;
  PocketTtsFrameStream& operator=(const PocketTtsFrameStream&) = delete;
  ~PocketTtsFrameStream();

  // The next frame; none once the stream ended normally; rethrows the error
  // that ended it. One consumer thread only.
  std::optional<AudioFrame> next() { return frames_.next(); }
  AsyncStream<AudioFrame>::iterator begin() const { return frames_.begin(); }
  std::default_sentinel_t end() const { return {}; }
  // The consumer gives up: generation stops; frames not yet read are
  // dropped.
  void cancel() const { frames_.cancel(); }
  const AsyncStream<AudioFrame>& frames() const { return frames_; }

 private:
  void release();

  AsyncStream<AudioFrame> frames_;
  std::jthread producer_;
  std::shared_ptr<PocketTtsSession> session_;
  bool owner_ = true;  // false once moved from
};

}  // namespace kestrelvox
