#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_model_store.h"

#include <chrono>
#include <exception>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_resource_downloader.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2pw.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace constants = KokoroAneConstants;

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string description(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : logger_("KokoroAneModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      mandarinCustomLexicon_(MandarinCustomLexicon::empty()) {}

void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
  std::lock_guard loading(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
  }
  const fs::path repoDirectory = KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, stop);
  logger_.info("Loading 7 KokoroAne CoreML models from " + repoDirectory.string() + "...");
  const auto start = std::chrono::steady_clock::now();
  std::map<KokoroAneStage, platform::ml::Model> models;
  for (const KokoroAneStage stage : allKokoroAneStages) {
    const fs::path bundle = repoDirectory / bundleName(stage);
    std::error_code error;
    if (!fs::exists(bundle, error)) throw KokoroAneError::modelNotLoaded(bundleName(stage));
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits_[stage];
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    const auto stageStart = std::chrono::steady_clock::now();
    models.emplace(stage, platform::ml::Model::load(bundle, configuration, stop));
    logger_.info("  loaded " + bundleName(stage) + " in " + platform::sys::formatFixed(millisecondsSince(stageStart), 0) +
                 " ms");
  }
  logger_.info("All 7 KokoroAne models loaded in " + platform::sys::formatFixed(millisecondsSince(start) / 1000.0, 2) +
               "s");
  auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repoDirectory / "vocab.json"));
  logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    vocab_ = std::move(vocab);
    repoDirectory_ = repoDirectory;
  }
  voicePack(std::string(defaultVoice(variant_)), stop);
}

platform::ml::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  const auto found = models_.find(stage);
  if (found == models_.end()) throw KokoroAneError::modelNotLoaded(bundleName(stage));
  return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
  return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name,
                                                                        std::stop_token stop) {
  fs::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(name, repoDirectory, variant_, stop);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    voicePacks_[name] = pack;
  }
  logger_.info("Loaded voice pack '" + name + "'");
  return pack;
}

bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.size() == allKokoroAneStages.size() && vocab_ != nullptr;
}

MandarinG2P KokoroAneModelStore::mandarinG2PPipeline(std::stop_token stop) {
  fs::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) return *mandarinG2P_;
    if (variant_ != KokoroAneVariant::mandarin) {
      throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const fs::path assets = KokoroAneResourceDownloader::ensureMandarinG2P(repoDirectory, {}, stop);
  auto singles = MandarinPinyinDict::parseSingles(platform::sys::readFile(assets / constants::g2pPinyinSingleFile));
  auto phrases = MandarinPinyinDict::parsePhrases(platform::sys::readFile(assets / constants::g2pPinyinPhrasesFile));
  MandarinPinyinDict dict(std::move(phrases), std::move(singles));

  std::optional<MandarinHmmSegmenter> hmm;
  if (const auto folder = KokoroAneResourceDownloader::ensureMandarinHmmTables(repoDirectory, stop)) {
    try {
      MandarinHmmTables tables = MandarinHmmTables::load(*folder);
      logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
      hmm.emplace(std::move(tables));
    } catch (const std::exception& error) {
      logger_.warning(std::string("Jieba HMM tables failed to parse (") + error.what() +
                      "); HMM segmentation disabled.");
    }
  }
  std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repoDirectory, stop);

  const std::size_t phraseCount = dict.phrases().size();
  const std::size_t singleCount = dict.singles().size();
  const bool withHmm = hmm.has_value();
  const bool withG2pw = g2pw != nullptr;
  MandarinG2P pipeline(std::move(dict), std::move(hmm), std::move(g2pw));
  {
    std::lock_guard lock(mutex_);
    pipeline.setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
  }
  logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
               std::to_string(singleCount) + ", jieba=" + (withHmm ? "true" : "false") +
               ", g2pw=" + (withG2pw ? "on" : "off") + ")");
  return pipeline;
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory,
                                                                             std::stop_token stop) {
  const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory, stop);
  if (!folder) return nullptr;
  try {
    MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / constants::g2pwVocabFile);
    MandarinPolyphoneCatalog catalog(platform::sys::readFile(*folder / constants::g2pwPolyphonicCharsFile));
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    platform::ml::Model model = platform::ml::Model::load(*folder / constants::g2pwModelBundle, configuration, stop);
    return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logger_.info("g2pW load failed (" + description(std::current_exception()) +
                 ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  std::lock_guard lock(mutex_);
  if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
  mandarinCustomLexicon_ = std::move(lexicon);
}

void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  mandarinG2P_.reset();
}

}  // namespace kestrelvox
