#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_vocab.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_voice_pack.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_compute_units.h"
#include "platform/ml/model.h"

namespace kestrelvox {

class MandarinG2pwModel;

// Everything one Kokoro synthesizer loads from disk: the seven stage models,
// the vocabulary, voice packs by name, the repository folder and, for the
// Mandarin variant, the assembled Mandarin front end with the user's
// lexicon. Files come through KokoroAneResourceDownloader. Thread-safe: one
// lock over the fields, never held while files download or models load;
// first loads are coalesced (a second caller waits and finds the store
// loaded). Callers run predictions outside the store.
class KokoroAneModelStore {
 public:
  // `directory` is the models root (none: the synthesizers' default).
  KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                      KokoroAneVariant variant);

  // Unless loaded: downloads what is missing, loads the seven models and the
  // vocabulary and publishes them together, then loads the variant's default
  // voice (whose failure is thrown, the store staying loaded). Throws the
  // downloader's and the platform's errors, KokoroAneError::modelNotLoaded
  // for a bundle missing after the download, or the vocabulary's error.
  void loadIfNeeded(std::stop_token stop = {});

  // modelNotLoaded(<bundle name>) before loading.
  platform::ml::Model model(KokoroAneStage stage) const;
  // modelNotLoaded("vocab.json") before loading.
  std::shared_ptr<const KokoroAneVocab> vocabulary() const;
  // The pack of a voice, fetched and loaded on first use and kept under the
  // name exactly as given; modelNotLoaded("voice pack (repo not
  // initialized)") before loading.
  std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name, std::stop_token stop = {});
  bool isLoaded() const;

  // A copy of the Mandarin front end, assembled on first use (the pinyin
  // tables required; the segmenter tables and the polyphone model optional).
  // Throws KokoroAneError::inputProcessingFailed on another variant's store
  // and modelNotLoaded before loading; pinyin errors pass through.
  MandarinG2P mandarinG2PPipeline(std::stop_token stop = {});
  // Kept for the pipeline built later, and put into one already built.
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

  // Drops everything loaded; the settings and the Mandarin lexicon stay.
  void cleanup();

  KokoroAneVariant variant() const { return variant_; }
  const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }

 private:
  std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory,
                                                         std::stop_token stop);

  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;

  // Held through a first load, so overlapping first loads become one.
  std::mutex loadMutex_;
  mutable std::mutex mutex_;
  std::map<KokoroAneStage, platform::ml::Model> models_;
  std::shared_ptr<const KokoroAneVocab> vocab_;
  std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::optional<MandarinG2P> mandarinG2P_;
  MandarinCustomLexicon mandarinCustomLexicon_;
};

}  // namespace kestrelvox
