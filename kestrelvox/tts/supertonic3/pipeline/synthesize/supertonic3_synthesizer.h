#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"

namespace kestrelvox {

class Supertonic3ModelStore;
class Supertonic3UnicodeProcessor;

// Turns one chunk of text into audio through the four Supertonic-3 models of
// a store: the duration predictor sets the length, the text encoder embeds
// the text once, a noisy latent of that length (padded to the vector
// estimator's bucket) is denoised in `totalSteps` steps and the vocoder
// renders it. A plain value: copies share the store and the processor, and
// calls may overlap (predictions run outside the store's lock).
class Supertonic3Synthesizer {
 public:
  struct Result {
    std::vector<float> samples;
    // The predicted duration in seconds.
    float duration = 0;
  };

  Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                         std::shared_ptr<const Supertonic3UnicodeProcessor> processor);

  // Samples at the configuration's rate, cut to the predicted duration when
  // the vocoder gives more. Throws Supertonic3Error: inferenceFailed for a
  // negative step count (before any model runs), an infinite duration or one
  // whose sample count does not fit 32 bits, a failed prediction or a
  // missing output (with the stage); unsupportedLanguage; notInitialized for
  // a model the store does not hold; invalidTensorShape for inputs or a
  // denoised latent of the wrong size; the store's errors. A cancellation
  // passes through.
  Result infer(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style, int totalSteps,
               float speed, std::stop_token stop = {}) const;

 private:
  AppLogger logger_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::shared_ptr<const Supertonic3UnicodeProcessor> processor_;
};

}  // namespace kestrelvox
