#include "kestrelvox/tts/kokoro_ane/manager/kokoro_ane_manager.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_resource_downloader.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_model_store.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_synthesizer.h"
#include "kestrelvox/tts/shared/english_text_normalizer.h"
#include "kestrelvox/tts/shared/nemo_text_normalizer.h"
#include "platform/sys/operating_system_version.h"
#include "kestrelvox/shared/base/failure_text.h"

namespace kestrelvox {

namespace {

KokoroAneManager::FrontEnd withDefaults(KokoroAneManager::FrontEnd frontEnd) {
  if (!frontEnd.englishNormalizer) frontEnd.englishNormalizer = EnglishTextNormalizer::normalizeForFrontend;
  if (!frontEnd.mandarinNormalizer) {
    frontEnd.mandarinNormalizer = [](std::string_view text) {
      return NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::mandarin);
    };
  }
  if (!frontEnd.englishFallback) {
    frontEnd.englishFallback = [](const std::string& key) { return G2PModel::shared().phonemize(key); };
  }
  if (!frontEnd.loadEnglishFallback) frontEnd.loadEnglishFallback = [] { G2PModel::shared().ensureModelsAvailable(); };
  return frontEnd;
}

// Passed on as it is, a bad speed would reach the models as non-finite
// durations and be reported as a runtime fault.
void checkSpeed(float speed) {
  if (!std::isfinite(speed) || speed <= 0.0f) {
    throw KokoroAneError::inputProcessingFailed("speed must be a finite positive number, got " + formatFloat(speed));
  }
}

}  // namespace

KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, FrontEnd frontEnd)
    : logger_("KokoroAneManager"),
      variant_(variant),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      frontEnd_(withDefaults(std::move(frontEnd))),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(kestrelvox::defaultVoice(variant))) {}

KokoroAneManager::~KokoroAneManager() = default;

void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices, std::stop_token stop) {
  const auto os = platform::sys::operatingSystemVersion();
  if (os.majorVersion == 26 && (os.minorVersion == 4 || os.minorVersion == 5)) {
    logger_.warning(
        "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis (EXC_BAD_ACCESS in "
        "libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 line still crashes.");
  }
  store_->loadIfNeeded(stop);
  if (variant_ == KokoroAneVariant::english) {
    KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt, {}, stop);
    frontEnd_.loadEnglishFallback();
    KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt, stop);
  }
  for (const std::string& voice : preloadVoices) store_->voicePack(voice, stop);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
  std::lock_guard lock(mutex_);
  englishCustomLexicon_ = std::move(lexicon);
  englishPhonemizer_.reset();
}

void KokoroAneManager::cleanup() {
  store_->cleanup();
  std::lock_guard lock(mutex_);
  englishPhonemizer_.reset();
}

std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer(std::stop_token stop) {
  std::unordered_map<std::string, std::string> custom;
  {
    std::lock_guard lock(mutex_);
    if (englishPhonemizer_) return englishPhonemizer_;
    custom = englishCustomLexicon_;
  }
  const auto fallbackOnly = [&](std::unordered_set<std::string> punctuation) {
    return std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::WordMap{},
                                                              KokoroAneEnglishPhonemizer::WordMap{}, custom,
                                                              std::move(punctuation));
  };
  std::shared_ptr<const KokoroAneVocab> vocab;
  try {
    store_->loadIfNeeded(stop);
    vocab = store_->vocabulary();
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger_.warning("English lexicon unavailable (" + failureText(std::current_exception()) +
                    "); using BART G2P only");
    return fallbackOnly({});
  }
  std::unordered_set<std::string> punctuation;
  std::unordered_set<std::string> symbols;
  for (const auto& [symbol, id] : vocab->map) {
    symbols.insert(symbol);
    const std::u32string scalars = unicodeScalars(symbol);
    const bool space = !scalars.empty() && isUnicodeWhitespace(scalars.front());
    if (!isLetterCharacter(symbol) && !isNumberCharacter(symbol) && !space) punctuation.insert(symbol);
  }
  const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt, stop);
  if (!folder) return fallbackOnly(std::move(punctuation));
  try {
    englishLexiconCache_.ensureLoaded(*folder, symbols);
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger_.warning("English lexicon unavailable (" + failureText(std::current_exception()) +
                    "); using BART G2P only");
    return fallbackOnly(std::move(punctuation));
  }
  LexiconAssetCache::Lexicons lexicons = englishLexiconCache_.lexicons();
  auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(
      std::move(lexicons.word), std::move(lexicons.caseSensitive), std::move(custom), std::move(punctuation));
  std::lock_guard lock(mutex_);
  englishPhonemizer_ = phonemizer;
  return phonemizer;
}

std::string KokoroAneManager::phonemes(std::string_view text, std::stop_token stop) {
  checkCancellation(stop);
  switch (variant_) {
    case KokoroAneVariant::english: {
      const std::string normalized = frontEnd_.englishNormalizer(text);
      const auto phonemizer = ensureEnglishPhonemizer(stop);
      return phonemizer->phonemize(normalized, frontEnd_.englishFallback);
    }
    case KokoroAneVariant::mandarin: {
      store_->loadIfNeeded(stop);
      const std::string normalized = frontEnd_.mandarinNormalizer(text);
      if (!MandarinG2P::looksLikeHanzi(normalized)) return normalized;
      return store_->mandarinG2PPipeline(stop).phonemize(normalized);
    }
    case KokoroAneVariant::japanese: break;
  }
  throw KokoroAneError::inputProcessingFailed(
      "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.");
}

KokoroAneSynthesisResult KokoroAneManager::runChain(std::string_view phonemes, const std::optional<std::string>& voice,
                                                    float speed, std::stop_token stop) {
  checkSpeed(speed);
  checkCancellation(stop);
  store_->loadIfNeeded(stop);
  const auto vocab = store_->vocabulary();
  std::string chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = voice ? *voice : defaultVoice_;
  }
  const auto pack = store_->voicePack(chosen, stop);
  const std::vector<std::int32_t> ids = vocab->encode(phonemes);
  const auto styles = pack->slice(static_cast<long long>(graphemeCount(phonemes)));
  return KokoroAneSynthesizer::synthesize(ids, styles.styleS, styles.styleTimbre, speed, *store_, stop);
}

std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
  try {
    return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
  } catch (const std::invalid_argument& error) {
    throw KokoroAneError::audioConversionFailed(error.what());
  }
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed, std::stop_token stop) {
  return wav(synthesizeDetailed(text, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
  checkSpeed(speed);
  return runChain(phonemes(text, stop), voice, speed, stop);
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed, std::stop_token stop) {
  return wav(runChain(phonemes, voice, speed, stop));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
  return runChain(phonemes, voice, speed, stop);
}

}  // namespace kestrelvox
