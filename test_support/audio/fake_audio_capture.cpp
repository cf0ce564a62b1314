#include "test_support/audio/fake_audio_capture.h"

namespace test_support::audio {

FakeAudioCapture::~FakeAudioCapture() { stop(); }

void FakeAudioCapture::start(const platform::audio::CaptureFormat& format,
                             platform::audio::AudioCaptureCallbacks callbacks) {
  if (script_.failToStart) throw platform::audio::AudioCaptureError("the scripted input refuses to start");
  {
    std::lock_guard lock(mutex_);
    format_ = format;
  }
  callbacks_ = std::move(callbacks);
  thread_ = std::thread([this] { run(); });
}

void FakeAudioCapture::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<platform::audio::CaptureFormat> FakeAudioCapture::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void FakeAudioCapture::run() {
  const std::size_t channels = format_->channelCount;
  for (const std::vector<std::int16_t>& block : script_.blocks) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    callbacks_.onFrames(block.data(), block.size() / channels);
  }
  if (script_.ending == CaptureScript::Ending::end) {
    callbacks_.onEnd();
  } else if (script_.ending == CaptureScript::Ending::failure) {
    callbacks_.onError(script_.failureMessage);
  }
  std::unique_lock lock(mutex_);
  stopped_.wait(lock, [this] { return stopping_; });
}

platform::audio::AudioCaptureFactory fakeCaptureFactory(CaptureScript script) {
  return [script = std::move(script)] { return std::make_unique<FakeAudioCapture>(script); };
}

std::vector<std::int16_t> squareWave(std::size_t frames, std::int16_t amplitude, std::size_t period) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = (i % period) < period / 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
  }
  return samples;
}

}  // namespace test_support::audio
