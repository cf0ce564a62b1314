#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "kestrelvox/tts/quenlet/quenlet_variant.h"

namespace kestrelvox {

class QuenletModelStore;

// One chunk's token ids (symbols with blanks between them) to 24 kHz mono
// samples: the encoder gives each token a latent prior and a log duration;
// the durations pick the frame bucket; the prior is sampled frame by frame
// with seeded noise; the bucket's synthesizer turns the frames into audio,
// which is cut to the predicted length, faded in and out over 5 ms and
// clamped to [-1, 1]. A plain value over the shared store: each call owns
// its arrays, so calls may overlap.
class QuenletSynthesizer {
 public:
  QuenletSynthesizer(std::shared_ptr<QuenletModelStore> store, QuenletVariant variant);

  // Throws QuenletError: inputProcessingFailed for fewer than 1 or more than
  // 512 tokens, for a duration that is not finite and for a zero total;
  // durationOverflow above 2048 frames; predictionFailed for a failed
  // prediction or an output that is missing, too short or of an element type
  // other than 16-, 32- or 64-bit float; the store's errors. A cancellation
  // passes through unchanged.
  std::vector<float> synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                std::uint64_t noiseSeed, std::stop_token stop = {}) const;

  QuenletVariant variant() const { return variant_; }

 private:
  std::shared_ptr<QuenletModelStore> store_;
  QuenletVariant variant_;
};

}  // namespace kestrelvox
