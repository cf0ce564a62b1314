#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

// The system's on-device speech recognizer, behind an interface: the
// application asks for authorization, a recognizer for a locale, and runs
// buffer requests whose outcome arrives on another thread. Linux has no such
// service; its backend is authorized and has no recognizer. Tests substitute
// a scripted recognizer.
namespace platform::speech {

enum class AuthorizationStatus { notDetermined, denied, restricted, authorized };

// One request over audio handed over in buffers. The buffers are kept until
// the request is run.
class AudioBufferRecognitionRequest {
 public:
  bool requiresOnDeviceRecognition = false;
  bool shouldReportPartialResults = true;
  bool addsPunctuation = false;

  // Keeps a copy of the buffer's valid frames.
  void append(const platform::audio::PCMBuffer& buffer);
  void endAudio() { ended_ = true; }

  bool audioEnded() const { return ended_; }
  // Frames appended, at `sampleRate()` (0 before the first buffer).
  std::size_t frameCount() const;
  double sampleRate() const { return sampleRate_; }
  // Channel 0 of the appended audio as floats.
  const std::vector<float>& samples() const { return samples_; }

 private:
  std::vector<float> samples_;
  double sampleRate_ = 0;
  bool ended_ = false;
};

struct RecognitionResult {
  // The best transcription, formatted.
  std::string formattedString;
  bool isFinal = false;
};

// Called by the recognizer, on a thread of its own, with a result, an error
// or both.
using RecognitionResultHandler =
    std::function<void(const std::optional<RecognitionResult>& result, std::exception_ptr error)>;

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  // Stops the recognition; the handler may still be called once more.
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool supportsOnDeviceRecognition() const = 0;
  // Starts recognizing `request`; returns at once.
  virtual std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<AudioBufferRecognitionRequest> request,
                                                           RecognitionResultHandler handler) = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  // Asks for permission to recognize speech; blocks until the status is known.
  virtual AuthorizationStatus requestAuthorization() = 0;
  // A recognizer for the locale identifier ("pt-BR"), or null when the
  // system has none.
  virtual std::shared_ptr<SpeechRecognizer> recognizer(const std::string& localeIdentifier) = 0;
};

// The system's service. On Linux: authorized, and no recognizer for any locale.
std::shared_ptr<SpeechService> systemSpeechService();

}  // namespace platform::speech
