#pragma once

#include <functional>

// Whether this program may record from the microphone.
namespace platform::audio {

class AudioCaptureAccess {
 public:
  virtual ~AudioCaptureAccess() = default;
  // Asks for access (prompting the user where the system does) and calls
  // `completion` once with the answer, on any thread, possibly before
  // returning.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// The sound server lets every local client record and has no prompt of its
// own, so the answer is always yes.
class SystemAudioCaptureAccess final : public AudioCaptureAccess {
 public:
  void requestAccess(std::function<void(bool granted)> completion) override { completion(true); }
};

}  // namespace platform::audio
