#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_capture.h"
#include "platform/audio/audio_recorder.h"
#include "talvex/core/main_executor.h"

namespace talvex {

// Records the default microphone to one file per dictation: 48 kHz mono
// 16-bit little-endian linear PCM, in the container the file name asks for,
// with metering on. An unexpected end of the recording reaches `onError` as
// a message, on the main executor and only while that recording is still the
// current one.
//
// Owned through a shared_ptr (the recorders hold it weakly as their
// delegate). start, stop, `recorder` and `onError` belong to the main thread.
class MicrophoneRecorder final : public platform::audio::AudioRecorderDelegate,
                                 public std::enable_shared_from_this<MicrophoneRecorder> {
 public:
  static constexpr const char* stoppedMessage = "The microphone stopped recording. Available audio was preserved.";
  static constexpr const char* interruptedMessage = "Recording was interrupted.";

  // Records the sound server's default input. `executor` outlives the object.
  static std::shared_ptr<MicrophoneRecorder> make(MainExecutor& executor);
  // Records what `makeCapture` delivers.
  static std::shared_ptr<MicrophoneRecorder> make(MainExecutor& executor,
                                                  platform::audio::AudioCaptureFactory makeCapture);

  // The six recording settings.
  static platform::audio::AudioRecorderSettings recordingSettings();

  // The recorder of the dictation being recorded; empty while idle. The
  // owner reads its meters and time directly.
  std::shared_ptr<platform::audio::AudioRecorder> recorder;
  // Receives the message when a recording ends unexpectedly.
  std::function<void(const std::string& message)> onError;

  // Starts a new recording into `url`. The recorder's own error (a file type
  // or settings it cannot record) propagates unchanged; CaptureError::start
  // when the file cannot be created or the input cannot start. Only a
  // recording that started replaces the current one.
  void start(const std::filesystem::path& url);
  // Stops the current recording; its length in seconds, or 0 when nothing
  // was recording. Always ends idle.
  double stop();

  void audioRecorderDidFinishRecording(platform::audio::AudioRecorder& finished, bool successfully) override;
  void audioRecorderEncodeErrorDidOccur(platform::audio::AudioRecorder& failed,
                                        const std::optional<std::string>& error) override;

 private:
  MicrophoneRecorder(MainExecutor& executor, platform::audio::AudioCaptureFactory makeCapture);

  // On the main executor: `message` to onError if `source` is still the
  // current recorder.
  void reportFor(platform::audio::AudioRecorder& source, std::string message);

  MainExecutor& executor_;
  platform::audio::AudioCaptureFactory makeCapture_;
};

}  // namespace talvex
