#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"

namespace kestrelvox {

class KokoroAneModelStore;

// One utterance through the seven stage models: ids and a voice's two style
// vectors to 24 kHz samples, with the predicted durations and per-stage
// timings. Stateless; several calls may run at once on one store.
struct KokoroAneSynthesizer {
  KokoroAneSynthesizer() = delete;

  // `inputIds`: boundary id, phoneme ids, boundary id (2 to 512). Throws
  // KokoroAneError (invalidVoicePack for a style vector not 128 long,
  // modelNotLoaded, predictionFailed, unexpectedOutputShape,
  // nonFiniteModelOutput, acousticFramesExceedCap) or CancellationError.
  static KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                             std::span<const float> styleTimbre, float speed,
                                             const KokoroAneModelStore& store, std::stop_token stop = {});
};

}  // namespace kestrelvox
