#pragma once

#include <cmath>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

namespace kestrelvox::pocket_tts_frames {

// The frame steps of one chunk, shared by every generation path. For step
// 0 … maxFrames − 1: `step(i)` runs the transformer and returns the
// end-of-speech logit; `emit(i)` decodes and delivers that step's frame.
// The chunk ends when stop is requested, `tail` steps after the first logit
// above the threshold (that step is not decoded), or, with one warning,
// when `position()` leaves no room in the key-value cache for another step.
template <class Position, class Step, class Emit>
void runChunkFrames(int maxFrames, int tail, std::stop_token stop, const AppLogger& logger, const std::string& label,
                    Position position, Step step, Emit emit) {
  std::optional<int> eosStep;
  for (int i = 0; i < maxFrames; ++i) {
    if (stop.stop_requested()) return;
    const float at = position();
    if (!(std::isfinite(at) && at >= 0 && at + 1 <= PocketTtsConstants::kvCacheMaxLen)) {
      logger.warning(label + " stopped at step " + std::to_string(i) + ": KV cache position " +
                     PocketTtsSynthesizer::positionText(at) + " leaves no room in its " +
                     std::to_string(PocketTtsConstants::kvCacheMaxLen) + " positions");
      return;
    }
    const float eos = step(i);
    if (eos > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = i;
      logger.info(label + " EOS at step " + std::to_string(i));
    }
    if (eosStep && i >= *eosStep + tail) return;
    emit(i);
  }
}

}  // namespace kestrelvox::pocket_tts_frames
