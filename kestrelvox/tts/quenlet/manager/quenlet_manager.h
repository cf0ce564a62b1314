#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "kestrelvox/download/quenlet_constants.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/quenlet/quenlet_variant.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

class G2PModel;
class QuenletModelStore;
class QuenletSynthesizer;
class StyleTTS2Phonemizer;

// The Quenlet text-to-speech engine: English text, or a string of IPA
// symbols, to 24 kHz mono samples in the voice of the model. initialize()
// downloads what is missing, loads the encoder and sets up the English front
// end (the StyleTTS2 phonemizer over the shared lexicon and
// grapheme-to-phoneme model); when the front end cannot be set up the engine
// still speaks IPA. The phonemes are cut into chunks of at most 240
// characters, spoken one after the other with a silence after each chunk
// that depends on its closing punctuation. Thread-safe: one lock over the
// fields, never held while files download, models load or a chunk is
// synthesized. Failures are QuenletError unless a neighbour's error passes
// through.
class QuenletManager {
 public:
  // `directory` is the base folder of the model repository (none: the
  // synthesizers' default models root). `g2p` answers the words the lexicon
  // lacks (none: the process-wide model).
  QuenletManager(QuenletVariant variant, std::optional<std::filesystem::path> directory,
                 platform::ml::ComputeUnits computeUnits, float noiseScale, float speed, G2PModel* g2p = nullptr);
  ~QuenletManager();

  // A manager with the default noise scale and speed, initialized.
  static std::unique_ptr<QuenletManager> downloadAndCreate(QuenletVariant variant,
                                                           std::optional<std::filesystem::path> directory,
                                                           platform::ml::ComputeUnits computeUnits,
                                                           std::stop_token stop = {});

  int sampleRate() const { return QuenletConstants::sampleRate; }
  bool isAvailable() const;

  // Does nothing once ready; a front end that failed is not tried again.
  void initialize(std::stop_token stop = {});

  // English text: phonemized whole, then spoken as synthesizeIpa.
  std::vector<float> synthesize(std::string_view text, std::uint64_t noiseSeed, std::stop_token stop = {});
  // IPA symbols; chunk i is spoken with the seed noiseSeed + i (wrapping).
  std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed, std::stop_token stop = {});

  // Releases the models and the front end; files on disk stay.
  void cleanup();

  // The zero samples that follow a chunk, by its last character after spaces
  // and tabs are trimmed: "?" 6720, "!" 5760, "." 5280, ";" 3840, ":" 3120,
  // "," 2160, anything else (or nothing) 1920.
  static int pauseSamples(std::string_view chunk);

 private:
  AppLogger logger_;
  const QuenletVariant variant_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  const float noiseScale_;
  const float speed_;
  G2PModel* const g2p_;

  mutable std::mutex mutex_;
  std::shared_ptr<QuenletModelStore> store_;
  std::shared_ptr<const QuenletSynthesizer> synthesizer_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace kestrelvox
