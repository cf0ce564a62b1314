#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

// Live captioning: audio arriving in small buffers, cut into overlapping
// windows of four seconds, each transcribed on its own
// (LocalTranscriber::caption).
namespace talvex {

// One window of live audio.
struct LiveAudioChunk {
  // Mono samples of the window, at `sampleRate`.
  std::vector<float> samples{};
  double sampleRate = 0;
  // The source's label, from the append call that completed the window.
  std::string track{};
  // When the window was cut.
  std::chrono::system_clock::time_point capturedAt{};
};

// Buffers one source's audio and cuts it into windows of four seconds that
// start every three and a half seconds. Not thread-safe; one per source.
class LiveAudioWindow {
 public:
  // Appends `samples` at `sampleRate` and returns the windows this call
  // completed, oldest first. A change of rate drops the samples pending at
  // the old one. A rate that is not finite and positive, or whose window
  // does not fit in memory, is ignored: no window, nothing changed.
  std::vector<LiveAudioChunk> append(std::span<const float> samples, double sampleRate, const std::string& track);

 private:
  std::vector<float> pending_;
  double rate_ = 0;
};

}  // namespace talvex
