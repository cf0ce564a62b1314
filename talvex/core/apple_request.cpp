#include "talvex/core/apple_request.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kestrelvox/shared/base/cancellation.h"
#include "platform/audio/audio_file.h"
#include "platform/speech/speech_recognizer.h"
#include "talvex/core/local_transcriber.h"

namespace talvex::apple_speech {

namespace speech = platform::speech;

struct AppleRequest::Shared {
  std::mutex lock;
  std::condition_variable resumed;
  // The caller is waiting for the outcome (the continuation is installed).
  bool waiting = false;
  // Handed to the waiting caller; set once.
  bool delivered = false;
  std::string text;
  std::exception_ptr error;
  std::shared_ptr<speech::RecognitionTask> task;
  bool finished = false;
};

void AppleRequest::finish(std::string text, std::exception_ptr error) {
  std::shared_ptr<speech::RecognitionTask> task;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->finished) return;
    shared_->finished = true;
    task = std::move(shared_->task);
    if (shared_->waiting) {
      shared_->waiting = false;
      shared_->delivered = true;
      shared_->text = std::move(text);
      shared_->error = std::move(error);
    }
  }
  if (task) task->cancel();
  shared_->resumed.notify_all();
}

std::string AppleRequest::run(speech::SpeechRecognizer& recognizer,
                              std::shared_ptr<speech::AudioBufferRecognitionRequest> request,
                              std::chrono::milliseconds timeout, std::stop_token stop) {
  AppleRequest self(std::make_shared<Shared>());
  std::stop_callback onCancel(stop, [self]() mutable {
    self.finish({}, std::make_exception_ptr(kestrelvox::CancellationError()));
  });
  {
    std::lock_guard guard(self.shared_->lock);
    if (self.shared_->finished) throw kestrelvox::CancellationError();
    self.shared_->waiting = true;
  }
  std::shared_ptr<speech::RecognitionTask> task = recognizer.recognitionTask(
      std::move(request), [self](const std::optional<speech::RecognitionResult>& result,
                                 std::exception_ptr error) mutable {
        if (result && result->isFinal) {
          self.finish(result->formattedString, nullptr);
        } else if (error) {
          self.finish({}, std::move(error));
        }
      });
  bool finishedMeanwhile = false;
  {
    std::lock_guard guard(self.shared_->lock);
    finishedMeanwhile = self.shared_->finished;
    if (!finishedMeanwhile) self.shared_->task = task;
  }
  if (finishedMeanwhile && task) task->cancel();

  // The time-out waits on a thread of its own; it is stopped once the
  // caller has its outcome, so a request never outlives its caller's wait.
  std::jthread timer([self, timeout](std::stop_token timerStop) mutable {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock hold(mutex);
    never.wait_for(hold, timerStop, timeout, [] { return false; });
    if (!timerStop.stop_requested()) {
      self.finish({}, std::make_exception_ptr(TranscriptionError(TranscriptionError::Kind::timeout)));
    }
  });

  std::unique_lock guard(self.shared_->lock);
  self.shared_->resumed.wait(guard, [&] { return self.shared_->delivered; });
  std::string text = std::move(self.shared_->text);
  std::exception_ptr error = self.shared_->error;
  guard.unlock();
  if (error) std::rethrow_exception(error);
  return text;
}

namespace {

class FileChunkSource : public AudioChunkSource {
 public:
  explicit FileChunkSource(const std::filesystem::path& url) : file_(url) {}
  const platform::audio::AudioFormat& processingFormat() const override { return file_.processingFormat(); }
  std::int64_t length() const override { return file_.length(); }
  std::int64_t framePosition() const override { return file_.framePosition(); }
  void read(platform::audio::PCMBuffer& buffer, std::uint32_t frames) override { file_.read(buffer, frames); }

 private:
  platform::audio::AudioFile file_;
};

}  // namespace

std::unique_ptr<AudioChunkSource> openAudioFile(const std::filesystem::path& url) {
  return std::make_unique<FileChunkSource>(url);
}

std::vector<TranscriptSegment> transcribeInChunks(AudioChunkSource& source, const ChunkRecognizer& recognize,
                                                  const std::string& track, double offset, std::stop_token stop) {
  const platform::audio::AudioFormat format = source.processingFormat();
  const double sampleRate = format.sampleRate();
  const double capacity = std::floor(sampleRate * kChunkSeconds);
  // A rate whose chunk does not fit a buffer cannot be read in chunks.
  const bool capacityFits =
      std::isfinite(capacity) && capacity >= 0 && capacity <= std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t chunkCapacity = capacityFits ? static_cast<std::uint32_t>(capacity) : 0;

  std::vector<TranscriptSegment> segments;
  while (source.framePosition() < source.length()) {
    kestrelvox::checkCancellation(stop);
    const std::int64_t firstFrame = source.framePosition();
    std::optional<platform::audio::PCMBuffer> buffer;
    if (capacityFits) buffer = platform::audio::PCMBuffer::make(format, chunkCapacity);
    if (!buffer) throw TranscriptionError(TranscriptionError::Kind::invalidAudio);
    source.read(*buffer, chunkCapacity);
    // A read that delivers nothing before the end would repeat forever.
    if (buffer->frameLength() == 0 || source.framePosition() <= firstFrame) {
      throw TranscriptionError(TranscriptionError::Kind::invalidAudio);
    }
    const std::string text = recognize(*buffer);
    if (!text.empty()) {
      segments.push_back(TranscriptSegment{.start = static_cast<double>(firstFrame) / sampleRate + offset,
                                           .end = offset + static_cast<double>(source.framePosition()) / sampleRate,
                                           .track = track,
                                           .text = text});
    }
  }
  return segments;
}

}  // namespace talvex::apple_speech
