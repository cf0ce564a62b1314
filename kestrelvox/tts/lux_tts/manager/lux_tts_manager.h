#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/lux_tts/lux_tts_constants.h"
#include "kestrelvox/tts/lux_tts/lux_tts_synthesis_result.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

class LuxTtsG2p;
class LuxTtsModelStore;
class LuxTtsSynthesizer;

// Voice-cloned English speech: give a short recording of a speaker (the
// prompt) with what is said in it, and new text is spoken in that voice at
// 48 kHz. initialize() puts the models in place (downloading what is
// missing) and loads them; then any number of synthesize calls, in any of
// three forms (English text, phoneme strings, token ids); cleanup() unloads.
//
// Thread-safe: one lock over the fields, never held while models load, the
// English converter is built or speech is synthesized, so calls may overlap
// (overlapping syntheses share the loaded models). Failures are LuxTtsError
// unless said otherwise; a cancellation passes through unchanged.
class LuxTtsManager {
 public:
  // `directory`: the models root (none: the synthesizers' default cache);
  // `variant`: the sub-folder of the text encoder and decoder ("gpu" or
  // "ane"); `computeUnitsOverride`: the compute units of every model. Loads
  // nothing.
  explicit LuxTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                         std::string variant = ModelNames::LuxTts::defaultVariant(),
                         std::optional<platform::ml::ComputeUnits> computeUnitsOverride = std::nullopt);
  ~LuxTtsManager();
  LuxTtsManager(const LuxTtsManager&) = delete;
  LuxTtsManager& operator=(const LuxTtsManager&) = delete;

  // A manager with `cacheDirectory` as its models root, initialized.
  static std::unique_ptr<LuxTtsManager> downloadAndCreate(
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      std::string variant = ModelNames::LuxTts::defaultVariant(),
      std::optional<platform::ml::ComputeUnits> computeUnitsOverride = std::nullopt, std::stop_token stop = {});

  // True between a successful initialize() and cleanup().
  bool isAvailable() const;

  // Returns at once when ready. Otherwise downloads what is missing and
  // loads the models into a new store; a failure (the store's errors, the
  // tokenizer's) leaves the manager not ready and keeps no store.
  void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // `text` and `promptText` (what the prompt says) are English; the prompt
  // is an audio file in any format the audio converter reads. `speed` above
  // 0 (1 is neutral, larger is faster). Fails with notInitialized before
  // initialize(), invalidPromptAudio("cannot load <path>: <reason>") when
  // the prompt cannot be read, the converter's construction errors, and the
  // synthesizer's errors.
  LuxTtsSynthesisResult synthesize(std::string_view text, const std::filesystem::path& promptAudio,
                                   std::string_view promptText, float speed = LuxTtsConstants::defaultSpeed,
                                   std::uint64_t seed = LuxTtsConstants::defaultSeed, std::stop_token stop = {});

  // The same from phoneme strings (one token per Unicode scalar).
  LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio,
                                           std::string_view promptPhonemes,
                                           float speed = LuxTtsConstants::defaultSpeed,
                                           std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                           std::stop_token stop = {});

  // The same from token ids, handed to the text encoder as they are.
  LuxTtsSynthesisResult synthesize(std::span<const std::int32_t> tokenIds, const std::filesystem::path& promptAudio,
                                   std::span<const std::int32_t> promptTokenIds,
                                   float speed = LuxTtsConstants::defaultSpeed,
                                   std::uint64_t seed = LuxTtsConstants::defaultSeed, std::stop_token stop = {});

  // The English converter, built on first use and kept for the manager's
  // life (cleanup() keeps it); its construction errors pass through.
  std::shared_ptr<const LuxTtsG2p> englishG2p();

  // Unloads the models; the manager is not ready until the next initialize().
  void cleanup();

 private:
  LuxTtsSynthesisResult synthesizeIds(std::span<const std::int32_t> promptIds, std::span<const std::int32_t> textIds,
                                      const std::filesystem::path& promptAudio, float speed, std::uint64_t seed,
                                      std::stop_token stop) const;
  LuxTtsSynthesisResult synthesizeFromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store,
                                               std::string_view phonemes, const std::filesystem::path& promptAudio,
                                               std::string_view promptPhonemes, float speed, std::uint64_t seed,
                                               std::stop_token stop) const;
  std::shared_ptr<LuxTtsModelStore> requireStore() const;

  mutable std::mutex mutex_;
  // Held only while the English converter is built, so it is built once.
  std::mutex g2pCreation_;
  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const std::string variant_;
  const std::optional<platform::ml::ComputeUnits> computeUnitsOverride_;
  std::shared_ptr<LuxTtsModelStore> store_;
  std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
  std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace kestrelvox
