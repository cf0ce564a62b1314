#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_capture.h"

// An input that plays a script instead of a microphone: blocks of samples,
// then an end, a failure or nothing (it waits for stop). It runs on a thread
// of its own, as a real capture does.
namespace test_support::audio {

struct CaptureScript {
  enum class Ending { none, end, failure };

  // Interleaved blocks, delivered in order.
  std::vector<std::vector<std::int16_t>> blocks;
  Ending ending = Ending::none;
  std::string failureMessage = "the input went away";
  // start() throws AudioCaptureError.
  bool failToStart = false;
};

class FakeAudioCapture final : public platform::audio::AudioCapture {
 public:
  explicit FakeAudioCapture(CaptureScript script) : script_(std::move(script)) {}
  ~FakeAudioCapture() override;

  void start(const platform::audio::CaptureFormat& format, platform::audio::AudioCaptureCallbacks callbacks) override;
  void stop() override;

  // The format start() was given.
  std::optional<platform::audio::CaptureFormat> format() const;

 private:
  void run();

  const CaptureScript script_;
  platform::audio::AudioCaptureCallbacks callbacks_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::optional<platform::audio::CaptureFormat> format_;
  std::thread thread_;
};

// A factory that makes a FakeAudioCapture with `script` for every recording.
platform::audio::AudioCaptureFactory fakeCaptureFactory(CaptureScript script);

// `frames` frames of a square wave at ±amplitude (period `period` frames),
// mono.
std::vector<std::int16_t> squareWave(std::size_t frames, std::int16_t amplitude, std::size_t period = 48);

}  // namespace test_support::audio
