#pragma once

#include <pulse/stream.h>

#include <cstdint>
#include <vector>

#include "platform/audio/audio_capture.h"
#include "platform/audio/pulse/pulse_main_loop.h"

// Recording the sound server's default source.
namespace platform::audio {

// A record stream on the default source in signed 16-bit little-endian
// samples, delivered in fragments of about 20 ms on the process's PulseMainLoop
// thread. A stream the server kills (its source went away, the server
// stopped) is reported through onError.
class PulseAudioCapture final : public AudioCapture {
 public:
  // `timeLimit` bounds how long start() waits for the server.
  explicit PulseAudioCapture(PulseMainLoop::Clock::duration timeLimit = std::chrono::seconds(2));
  ~PulseAudioCapture() override;
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

  void start(const CaptureFormat& format, AudioCaptureCallbacks callbacks) override;
  void stop() override;

 private:
  static void streamStateChanged(pa_stream* stream, void* userdata);
  static void streamReadable(pa_stream* stream, std::size_t bytes, void* userdata);

  // With the loop's lock held.
  void dropStream();
  void report(bool failed, const std::string& message);

  PulseMainLoop& loop_;
  PulseMainLoop::Clock::duration timeLimit_;
  pa_stream* stream_ = nullptr;
  AudioCaptureCallbacks callbacks_;
  std::size_t frameBytes_ = 2;
  std::uint32_t channels_ = 1;
  bool started_ = false;
  bool reported_ = false;
  std::vector<std::int16_t> silence_;
};

// A factory of PulseAudioCapture sessions: the input of recordings made on
// this machine.
AudioCaptureFactory pulseAudioCaptureFactory();

}  // namespace platform::audio
