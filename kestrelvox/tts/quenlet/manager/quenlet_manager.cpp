#include "kestrelvox/tts/quenlet/manager/quenlet_manager.h"

#include <exception>
#include <string>
#include <unordered_set>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/quenlet/assets/quenlet_model_store.h"
#include "kestrelvox/tts/quenlet/pipeline/quenlet_synthesizer.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "kestrelvox/tts/quenlet/quenlet_symbols.h"
#include "kestrelvox/tts/shared/lexicon_asset_cache.h"
#include "kestrelvox/tts/shared/phoneme_chunker.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_resource_downloader.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_phonemizer.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

QuenletManager::QuenletManager(QuenletVariant variant, std::optional<fs::path> directory,
                               ml::ComputeUnits computeUnits, float noiseScale, float speed, G2PModel* g2p)
    : logger_("QuenletManager"),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed),
      g2p_(g2p != nullptr ? g2p : &G2PModel::shared()) {}

QuenletManager::~QuenletManager() = default;

std::unique_ptr<QuenletManager> QuenletManager::downloadAndCreate(QuenletVariant variant,
                                                                  std::optional<fs::path> directory,
                                                                  ml::ComputeUnits computeUnits,
                                                                  std::stop_token stop) {
  auto manager = std::make_unique<QuenletManager>(variant, std::move(directory), computeUnits,
                                                  QuenletConstants::defaultNoiseScale, QuenletConstants::defaultSpeed);
  manager->initialize(stop);
  return manager;
}

bool QuenletManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void QuenletManager::initialize(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  auto store = std::make_shared<QuenletModelStore>(variant_, directory_, computeUnits_);
  store->loadIfNeeded(stop);
  auto synthesizer = std::make_shared<const QuenletSynthesizer>(store, variant_);
  {
    std::lock_guard lock(mutex_);
    store_ = store;
    synthesizer_ = synthesizer;
  }

  G2PModel* const g2p = g2p_;
  const StyleTTS2Phonemizer::WordPhonemizer words = [g2p](const std::string& word) { return g2p->phonemize(word); };
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  try {
    // The shared grapheme-to-phoneme model reads its files from the default
    // root only, so they are fetched there whatever folder the models use.
    StyleTTS2ResourceDownloader::ensureG2PAssets(std::nullopt, {}, stop);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(stop);
    g2p_->ensureModelsAvailable();
    std::unordered_set<std::string> allowed;
    for (const char32_t symbol : QuenletSymbols::symbols()) allowed.insert(utf8FromScalars(std::u32string(1, symbol)));
    LexiconAssetCache cache;
    cache.ensureLoaded(lexiconFolder, allowed);
    LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    const std::size_t entries = lexicons.word.size();
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word),
                                                              std::move(lexicons.caseSensitive), words);
    logger_.info("Quenlet " + variant_.rawValue() + " ready \u2014 lexicon " + std::to_string(entries) +
                 " entries, compute " + ml::toString(computeUnits_));
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    logger_.warning(std::string("English frontend load failed (") + error.what() +
                    "); text synthesis unavailable, use synthesize(ipa:). Detail: " + error.what());
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::WordMap{},
                                                              StyleTTS2Phonemizer::WordMap{}, words);
  }
  std::lock_guard lock(mutex_);
  phonemizer_ = std::move(phonemizer);
}

std::vector<float> QuenletManager::synthesize(std::string_view text, std::uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  {
    std::lock_guard lock(mutex_);
    phonemizer = phonemizer_;
  }
  if (!phonemizer) throw QuenletError::notInitialized();
  std::string phonemes;
  try {
    phonemes = phonemizer->phonemize(text);
  } catch (const std::exception& error) {
    throw QuenletError::phonemizationFailed(error.what());
  }
  return synthesizeIpa(phonemes, noiseSeed, stop);
}

std::vector<float> QuenletManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const QuenletSynthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw QuenletError::notInitialized();
  const std::vector<std::string> chunks = PhonemeChunker::chunk(ipa, QuenletConstants::maxPhonemeChunkChars,
                                                                PhonemeChunker::defaultBoundaryPunctuation());
  if (chunks.empty()) throw QuenletError::inputProcessingFailed("no speakable phonemes in input");

  // Each spoken chunk with the silence before it, joined at the end in one
  // allocation.
  struct Spoken {
    std::size_t pauseBefore;
    std::vector<float> audio;
  };
  std::vector<Spoken> spoken;
  std::size_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<std::int32_t> tokens = QuenletSymbols::intersperse(QuenletSymbols::sequence(chunks[i]));
    if (tokens.size() < 2) continue;
    // The pause after the previous chunk, spoken or not.
    const std::size_t pause = i > 0 ? static_cast<std::size_t>(pauseSamples(chunks[i - 1])) : 0;
    spoken.push_back({pause, synthesizer->synthesize(tokens, noiseScale_, speed_, noiseSeed + i, stop)});
    total += pause + spoken.back().audio.size();
  }
  if (total == 0) throw QuenletError::inputProcessingFailed("synthesis produced no audio");
  std::vector<float> samples;
  samples.reserve(total);
  for (const Spoken& part : spoken) {
    samples.insert(samples.end(), part.pauseBefore, 0.0f);
    samples.insert(samples.end(), part.audio.begin(), part.audio.end());
  }
  return samples;
}

void QuenletManager::cleanup() {
  std::shared_ptr<QuenletModelStore> store;
  {
    std::lock_guard lock(mutex_);
    store = store_;
  }
  if (store) store->unload();
  std::lock_guard lock(mutex_);
  store_.reset();
  synthesizer_.reset();
  phonemizer_.reset();
}

int QuenletManager::pauseSamples(std::string_view chunk) {
  const std::string_view trimmed = trimSpacesAndTabs(chunk);
  if (trimmed.empty()) return 1920;
  const std::string last = graphemeClusters(trimmed).back();
  if (last == "?") return 6720;
  if (last == "!") return 5760;
  if (last == ".") return 5280;
  if (last == ";") return 3840;
  if (last == ":") return 3120;
  if (last == ",") return 2160;
  return 1920;
}

}  // namespace kestrelvox
