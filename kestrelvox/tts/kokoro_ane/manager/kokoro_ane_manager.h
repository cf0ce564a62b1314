#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/kokoro_ane/g2p/english/kokoro_ane_english_phonemizer.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_compute_units.h"
#include "kestrelvox/tts/shared/lexicon_asset_cache.h"

namespace kestrelvox {

class KokoroAneModelStore;

// The Kokoro synthesizer: English or Mandarin text, or a phoneme string, to
// 24 kHz speech as WAV bytes or a detailed result, for one language variant.
// Thread-safe: one lock over its fields, never held while the store loads,
// downloads run or the pipeline predicts, so calls interleave. Failures are
// KokoroAneError unless a neighbour's error passes through; a cancelled call
// throws CancellationError.
class KokoroAneManager {
 public:
  // The pieces of the text front ends, replaceable in tests. Empty members
  // take the defaults: the English text as given, the Mandarin grammar of
  // the text-normalization library, the process-wide English
  // grapheme-to-phoneme model (its word lookup, and its loading in
  // initialize()).
  struct FrontEnd {
    std::function<std::string(std::string_view)> englishNormalizer;
    std::function<std::string(std::string_view)> mandarinNormalizer;
    KokoroAneEnglishPhonemizer::Fallback englishFallback;
    std::function<void()> loadEnglishFallback;
  };

  // Without a store, one is made from `directory` and `computeUnits`.
  explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits(),
                            std::shared_ptr<KokoroAneModelStore> modelStore = nullptr, FrontEnd frontEnd = {});
  ~KokoroAneManager();

  void initialize(const std::vector<std::string>& preloadVoices = {}, std::stop_token stop = {});
  bool isAvailable() const;
  // Not checked here: an unusable voice fails at the next synthesis.
  void setDefaultVoice(std::string voice);
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  // Word to phoneme string; the next English call uses them.
  void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
  // Releases the models and caches; the next call loads again.
  void cleanup();

  std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       float speed = KokoroAneConstants::defaultSpeed, std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                              const std::optional<std::string>& voice = std::nullopt,
                                              float speed = KokoroAneConstants::defaultSpeed,
                                              std::stop_token stop = {});
  // The phoneme string the variant's front end makes of `text`.
  std::string phonemes(std::string_view text, std::stop_token stop = {});
  std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes,
                                                   const std::optional<std::string>& voice = std::nullopt,
                                                   float speed = KokoroAneConstants::defaultSpeed,
                                                   std::stop_token stop = {});
  KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          float speed = KokoroAneConstants::defaultSpeed,
                                                          std::stop_token stop = {});

 private:
  KokoroAneSynthesisResult runChain(std::string_view phonemes, const std::optional<std::string>& voice, float speed,
                                    std::stop_token stop);
  std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer(std::stop_token stop);
  std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const;

  AppLogger logger_;
  const KokoroAneVariant variant_;
  const std::shared_ptr<KokoroAneModelStore> store_;
  const FrontEnd frontEnd_;
  LexiconAssetCache englishLexiconCache_;

  mutable std::mutex mutex_;
  std::string defaultVoice_;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
  std::unordered_map<std::string, std::string> englishCustomLexicon_;
};

}  // namespace kestrelvox
