#pragma once

#include <cstdint>
#include <optional>

#include "kestrelvox/asr/streaming/unified/unified_config.h"

// Plans the streaming encoder's fixed-length windows over a stream of
// samples counted from its start (or the last reset): up to leftFrames frames
// of decoded context, chunkFrames new frames and rightFrames frames of
// look-ahead that only the next window decodes. At the end of the stream one
// final window without look-ahead decodes the frames held back. It holds no
// audio itself.
namespace kestrelvox {

struct UnifiedStreamingWindower {
  struct WindowPlan {
    // Global index of the window's first sample, a multiple of frameSamples.
    std::int64_t startSample = 0;
    // Global index one past its last sample.
    std::int64_t endSample = 0;
    // startSample / frameSamples.
    std::int64_t startFrame = 0;
    // Frames at the end of the window to leave undecoded: the
    // configuration's rightFrames, 0 in the final window.
    std::int64_t rightFrames = 0;

    bool operator==(const WindowPlan&) const = default;
  };

  explicit UnifiedStreamingWindower(UnifiedConfig config) : config(config) {}

  // The next window once `totalSamples` samples have arrived, or none when
  // more audio is needed or the final window was planned. With `isFinal` (no
  // more audio will come) the audio short of a whole chunk goes into one
  // final window. Sums that overflow 64 bits are outside the supported range.
  std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);

  UnifiedConfig config;
  // Where the last planned window ended.
  std::int64_t consumedSamples = 0;
  // Encoder frames already decoded; the recognizer keeps it.
  std::int64_t decodedFrames = 0;
  // The final window was planned: no more windows follow.
  bool finalFlushEmitted = false;
};

}  // namespace kestrelvox
