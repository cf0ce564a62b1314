#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Live audio from an input: the interface the recorder draws on, so the
// sound server's capture and a scripted source for tests are interchangeable.
namespace platform::audio {

// Signed 16-bit little-endian samples, interleaved.
struct CaptureFormat {
  std::uint32_t sampleRate = 48000;
  std::uint32_t channelCount = 1;
  bool operator==(const CaptureFormat&) const = default;
};

// The capture could not start; what() says why.
class AudioCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioCaptureCallbacks {
  // `frames` frames of `channelCount` interleaved samples. The samples are
  // valid only during the call, which must not wait on anything.
  std::function<void(const std::int16_t* samples, std::size_t frames)> onFrames;
  // The input ended by itself (no more frames will come).
  std::function<void()> onEnd;
  // The input failed (no more frames will come); the reason.
  std::function<void(const std::string& message)> onError;
};

// One capture session. Callbacks arrive on the capture's own thread, one at
// a time, between start and stop, and at most one of onEnd and onError.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Throws AudioCaptureError when the input cannot be opened in `format`.
  // Call once.
  virtual void start(const CaptureFormat& format, AudioCaptureCallbacks callbacks) = 0;
  // Ends the capture; once it returns no callback runs or is running. Safe
  // to call more than once and before start. Never call from a callback.
  virtual void stop() = 0;
};

// Makes a fresh capture session for each recording.
using AudioCaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;

}  // namespace platform::audio
