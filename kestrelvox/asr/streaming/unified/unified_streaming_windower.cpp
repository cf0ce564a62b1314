#include "kestrelvox/asr/streaming/unified/unified_streaming_windower.h"

#include <algorithm>

namespace kestrelvox {

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  // The first window has no context yet: it ends after its chunk and the
  // look-ahead; every later one a chunk further.
  std::int64_t end =
      consumedSamples == 0 ? config.chunkSamples() + config.rightSamples() : consumedSamples + config.chunkSamples();
  if (totalSamples < end) {
    // At the end of the stream, flush what is left: audio not yet in a
    // window, or only the look-ahead frames the last window held back.
    const bool flush =
        isFinal && (consumedSamples < totalSamples || (totalSamples > 0 && totalSamples == consumedSamples));
    if (!flush) return std::nullopt;
    end = totalSamples;
  }
  const bool final = isFinal && end >= totalSamples;
  if (final) finalFlushEmitted = true;

  // Windows start on an encoder frame; only the final window, which may end
  // between frames, can start late by the rounding and so be short.
  const std::int64_t frame = config.frameSamples;
  const std::int64_t earliest = std::max<std::int64_t>(0, end - config.windowSamples());
  const std::int64_t start = (earliest + frame - 1) / frame * frame;
  consumedSamples = end;
  return WindowPlan{start, end, start / frame, final ? 0 : config.rightFrames};
}

}  // namespace kestrelvox
