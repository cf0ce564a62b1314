#include "platform/speech/speech_recognizer.h"

#include <vector>

namespace platform::speech {

void AudioBufferRecognitionRequest::append(const platform::audio::PCMBuffer& buffer) {
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return;
  sampleRate_ = buffer.format().sampleRate();
  const std::size_t start = samples_.size();
  samples_.resize(start + frames);
  buffer.copyChannelAsFloat(0, samples_.data() + start, frames);
}

std::size_t AudioBufferRecognitionRequest::frameCount() const { return samples_.size(); }

namespace {

class LinuxSpeechService : public SpeechService {
 public:
  AuthorizationStatus requestAuthorization() override { return AuthorizationStatus::authorized; }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string&) override { return nullptr; }
};

}  // namespace

std::shared_ptr<SpeechService> systemSpeechService() {
  static const std::shared_ptr<SpeechService> service = std::make_shared<LinuxSpeechService>();
  return service;
}

}  // namespace platform::speech
