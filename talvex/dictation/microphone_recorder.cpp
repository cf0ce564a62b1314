#include "talvex/dictation/microphone_recorder.h"

#include <utility>

#include "platform/audio/pulse/pulse_audio_capture.h"
#include "talvex/dictation/capture_error.h"

namespace talvex {

std::shared_ptr<MicrophoneRecorder> MicrophoneRecorder::make(MainExecutor& executor) {
  return make(executor, platform::audio::pulseAudioCaptureFactory());
}

std::shared_ptr<MicrophoneRecorder> MicrophoneRecorder::make(MainExecutor& executor,
                                                             platform::audio::AudioCaptureFactory makeCapture) {
  return std::shared_ptr<MicrophoneRecorder>(new MicrophoneRecorder(executor, std::move(makeCapture)));
}

MicrophoneRecorder::MicrophoneRecorder(MainExecutor& executor, platform::audio::AudioCaptureFactory makeCapture)
    : executor_(executor), makeCapture_(std::move(makeCapture)) {}

platform::audio::AudioRecorderSettings MicrophoneRecorder::recordingSettings() {
  return platform::audio::AudioRecorderSettings{
      .formatID = platform::audio::AudioRecorderSettings::linearPCM,
      .sampleRate = 48000,
      .numberOfChannels = 1,
      .linearPCMBitDepth = 16,
      .linearPCMIsFloat = false,
      .linearPCMIsBigEndian = false,
  };
}

void MicrophoneRecorder::start(const std::filesystem::path& url) {
  std::shared_ptr<platform::audio::AudioRecorder> fresh =
      platform::audio::AudioRecorder::make(url, recordingSettings(), makeCapture_);
  fresh->setDelegate(weak_from_this());
  fresh->setMeteringEnabled(true);
  if (!fresh->prepareToRecord() || !fresh->record()) throw CaptureError::start();
  recorder = std::move(fresh);
}

double MicrophoneRecorder::stop() {
  double seconds = 0;
  if (recorder) {
    seconds = recorder->currentTime();
    recorder->stop();
  }
  recorder.reset();
  return seconds;
}

void MicrophoneRecorder::audioRecorderDidFinishRecording(platform::audio::AudioRecorder& finished, bool) {
  // Whatever the flag says: a finish the owner did not ask for through
  // stop() is an end it has to hear about.
  reportFor(finished, stoppedMessage);
}

void MicrophoneRecorder::audioRecorderEncodeErrorDidOccur(platform::audio::AudioRecorder& failed,
                                                         const std::optional<std::string>& error) {
  reportFor(failed, error.value_or(interruptedMessage));
}

void MicrophoneRecorder::reportFor(platform::audio::AudioRecorder& source, std::string message) {
  // Both are kept alive until the task runs, so the identity check can never
  // match a newer recorder that happens to reuse a freed address.
  std::shared_ptr<MicrophoneRecorder> self = shared_from_this();
  std::shared_ptr<platform::audio::AudioRecorder> finished = source.shared_from_this();
  executor_.post([self = std::move(self), finished = std::move(finished), message = std::move(message)] {
    if (self->recorder && self->recorder.get() == finished.get() && self->onError) self->onError(message);
  });
}

}  // namespace talvex
