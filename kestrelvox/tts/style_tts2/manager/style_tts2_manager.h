#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/style_tts2/pipeline/preprocess/style_tts2_mel_extractor.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_phonemizer.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

class G2PModel;
class StyleTTS2ModelStore;
class StyleTTS2Synthesizer;

// The StyleTTS2 text-to-speech engine: English text, a phoneme string or
// token ids to 24 kHz mono samples in the voice of a reference recording.
// initialize() downloads what is missing and loads the models, the lexicon
// and the grapheme-to-phoneme model; every synthesize variant then works
// until cleanup(). Thread-safe: one lock over the fields, never held while
// models load, downloads run or the synthesizer predicts. Failures are
// StyleTTS2Error unless a neighbour's error passes through.
class StyleTTS2Manager {
 public:
  // `directory` is the models root of the downloads and the store (none: the
  // synthesizers' default). `g2p` answers the words the lexicon lacks (none:
  // the process-wide model); `normalizer` prepares text for phonemization.
  StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                   G2PModel* g2p = nullptr, StyleTTS2Phonemizer::TextNormalizer normalizer = {});
  ~StyleTTS2Manager();

  // Creates a manager and initializes it.
  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                             platform::ml::ComputeUnits computeUnits,
                                                             std::stop_token stop = {});

  bool isAvailable() const;
  void initialize(std::stop_token stop = {});

  // English text, cut into pieces of at most 255 phoneme characters whose
  // samples are joined end to end; blank text gives no samples.
  std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudio,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0,
                                std::stop_token stop = {});
  // A ready phoneme string in the text cleaner's alphabet, in one pass.
  std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio,
                                   float alpha = StyleTTS2Constants::defaultAlpha,
                                   float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0,
                                   std::stop_token stop = {});
  // Ready token ids, used unchanged.
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, const std::filesystem::path& referenceAudio,
                                float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0,
                                std::stop_token stop = {});
  // Ready token ids and a reference spectrogram from referenceMel().
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                std::int64_t referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0,
                                std::stop_token stop = {});

  // The reference log mel spectrogram of a recording, to pass to the variant
  // above many times.
  StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& referenceAudio) const;

  void cleanup();

 private:
  std::vector<float> speak(std::span<const std::int32_t> tokenIds, const std::filesystem::path& referenceAudio,
                           float alpha, float beta, std::uint64_t noiseSeed, std::stop_token stop);
  std::shared_ptr<const StyleTTS2Synthesizer> readySynthesizer() const;
  std::shared_ptr<const StyleTTS2MelExtractor> readyMelExtractor() const;

  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  G2PModel* const g2p_;
  const StyleTTS2Phonemizer::TextNormalizer normalizer_;

  mutable std::mutex mutex_;
  std::shared_ptr<StyleTTS2ModelStore> store_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace kestrelvox
