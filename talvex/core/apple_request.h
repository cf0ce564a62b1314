#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"
#include "talvex/core/transcript_segment.h"

namespace platform::speech {
class AudioBufferRecognitionRequest;
class SpeechRecognizer;
}  // namespace platform::speech

// The pieces of the transcriber's system-recognizer path.
namespace talvex::apple_speech {

// Seconds of audio in one recognition request.
inline constexpr int kChunkSeconds = 25;

// One recognition request. The first of final result, recognizer error,
// time-out and cancellation decides the outcome; the later ones do nothing.
class AppleRequest {
 public:
  // Runs `request` on `recognizer` and waits for its text. Throws the
  // recognizer's error, TranscriptionError(timeout) when no outcome arrives
  // within `timeout`, and kestrelvox::CancellationError as soon as `stop` is
  // requested.
  static std::string run(platform::speech::SpeechRecognizer& recognizer,
                         std::shared_ptr<platform::speech::AudioBufferRecognitionRequest> request,
                         std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Ends the request with a text (no error) or an error; only the first call counts.
  void finish(std::string text, std::exception_ptr error);

 private:
  struct Shared;
  explicit AppleRequest(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Where the chunk loop reads its audio: an audio file, or a stand-in in tests.
class AudioChunkSource {
 public:
  virtual ~AudioChunkSource() = default;
  // The format read() delivers.
  virtual const platform::audio::AudioFormat& processingFormat() const = 0;
  virtual std::int64_t length() const = 0;
  virtual std::int64_t framePosition() const = 0;
  // Reads up to `frames` frames into `buffer` and sets its frame length.
  virtual void read(platform::audio::PCMBuffer& buffer, std::uint32_t frames) = 0;
};

// The chunk loop over a source opened on an audio file.
std::unique_ptr<AudioChunkSource> openAudioFile(const std::filesystem::path& url);

// Recognizes one chunk and returns its text.
using ChunkRecognizer = std::function<std::string(const platform::audio::PCMBuffer& chunk)>;

// Reads `source` in chunks of 25 seconds and makes one segment per chunk
// whose text is not empty, with `offset` added to its times. Checks `stop`
// before each chunk. TranscriptionError(invalidAudio) when a chunk buffer
// cannot be made or a read delivers no frame before the end.
std::vector<TranscriptSegment> transcribeInChunks(AudioChunkSource& source, const ChunkRecognizer& recognize,
                                                  const std::string& track, double offset, std::stop_token stop = {});

}  // namespace talvex::apple_speech
