#include "kestrelvox/tts/style_tts2/manager/style_tts2_manager.h"

#include <exception>
#include <string>
#include <unordered_set>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/shared/lexicon_asset_cache.h"
#include "kestrelvox/tts/shared/phoneme_chunker.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_model_store.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_resource_downloader.h"
#include "kestrelvox/tts/style_tts2/pipeline/synthesize/style_tts2_synthesizer.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

std::vector<float> loadReferenceAudio(const fs::path& path) {
  try {
    AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate), false);
    return converter.resampleAudioFile(path);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
  }
}

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
std::string unitsName(ml::ComputeUnits units) {
  const std::string name = ml::toString(units);
  return name.rfind("unknown", 0) == 0 ? "unknown" : name;
}

}  // namespace

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits, G2PModel* g2p,
                                   StyleTTS2Phonemizer::TextNormalizer normalizer)
    : logger_("StyleTTS2Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      g2p_(g2p != nullptr ? g2p : &G2PModel::shared()),
      normalizer_(std::move(normalizer)) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ml::ComputeUnits computeUnits,
                                                                      std::stop_token stop) {
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  manager->initialize(stop);
  return manager;
}

bool StyleTTS2Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  logger_.info(
      "StyleTTS2 phonemizer mirrors Kokoro: English lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
      "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");

  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  store->loadIfNeeded(stop);
  {
    std::lock_guard lock(mutex_);
    store_ = store;
  }
  // The shared grapheme-to-phoneme model reads its files from the default
  // root only, so they are fetched there whatever folder the models use.
  StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt, {}, stop);
  const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(stop);
  g2p_->ensureModelsAvailable();

  std::unordered_set<std::string> allowed;
  for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowed.insert(symbol);
  G2PModel* const g2p = g2p_;
  const StyleTTS2Phonemizer::WordPhonemizer words = [g2p](const std::string& word) { return g2p->phonemize(word); };
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  try {
    LexiconAssetCache cache;
    cache.ensureLoaded(lexiconFolder, allowed);
    LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    logger_.info("Loaded English lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                 std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word),
                                                              std::move(lexicons.caseSensitive), words, normalizer_);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Lexicon cache load failed (") + error.what() + "); falling back to G2P-only path");
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::WordMap{},
                                                              StyleTTS2Phonemizer::WordMap{}, words, normalizer_);
  }
  auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>();
  auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
  {
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
    melExtractor_ = std::move(melExtractor);
    synthesizer_ = std::move(synthesizer);
  }
  logger_.info("StyleTTS2 ready (compute units: " + unitsName(computeUnits_) + ")");
}

std::shared_ptr<const StyleTTS2Synthesizer> StyleTTS2Manager::readySynthesizer() const {
  std::lock_guard lock(mutex_);
  if (!synthesizer_) throw StyleTTS2Error::notInitialized();
  return synthesizer_;
}

std::shared_ptr<const StyleTTS2MelExtractor> StyleTTS2Manager::readyMelExtractor() const {
  std::lock_guard lock(mutex_);
  if (!melExtractor_) throw StyleTTS2Error::notInitialized();
  return melExtractor_;
}

std::vector<float> StyleTTS2Manager::speak(std::span<const std::int32_t> tokenIds, const fs::path& referenceAudio,
                                           float alpha, float beta, std::uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    melExtractor = melExtractor_;
    synthesizer = synthesizer_;
  }
  const StyleTTS2MelExtractor::Mel mel = melExtractor->compute(loadReferenceAudio(referenceAudio));
  return synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudio, float alpha,
                                                float beta, std::uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  {
    std::lock_guard lock(mutex_);
    phonemizer = phonemizer_;
  }
  if (!phonemizer) throw StyleTTS2Error::notInitialized();
  const std::string phonemes = phonemizer->phonemize(text);
  const std::vector<std::string> pieces = PhonemeChunker::chunk(
      phonemes, StyleTTS2Constants::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation());
  // Nothing to say: no model runs for the pad token alone.
  if (pieces.empty()) return {};
  if (pieces.size() < 2) {
    return speak(StyleTTS2TextCleaner::encode(phonemes, true), referenceAudio, alpha, beta, noiseSeed, stop);
  }

  const StyleTTS2MelExtractor::Mel mel = readyMelExtractor()->compute(loadReferenceAudio(referenceAudio));
  std::vector<float> samples;
  for (const std::string& piece : pieces) {
    const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(piece, true);
    // Read again for every piece: a cleanup meanwhile ends the call.
    const std::vector<float> part =
        readySynthesizer()->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed, stop);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudio, float alpha,
                                                   float beta, std::uint64_t noiseSeed, std::stop_token stop) {
  return speak(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds, const fs::path& referenceAudio,
                                                float alpha, float beta, std::uint64_t noiseSeed, std::stop_token stop) {
  return speak(tokenIds, referenceAudio, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const std::int32_t> tokenIds,
                                                std::span<const float> referenceMel, std::int64_t referenceMelFrames,
                                                float alpha, float beta, std::uint64_t noiseSeed,
                                                std::stop_token stop) {
  return readySynthesizer()->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed, stop);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
  const auto melExtractor = readyMelExtractor();
  return melExtractor->compute(loadReferenceAudio(referenceAudio));
}

void StyleTTS2Manager::cleanup() {
  std::shared_ptr<StyleTTS2ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  if (store) store->unload();
  std::lock_guard lock(mutex_);
  store_.reset();
  phonemizer_.reset();
  melExtractor_.reset();
  synthesizer_.reset();
}

}  // namespace kestrelvox
