#include "kestrelvox/tts/lux_tts/manager/lux_tts_manager.h"

#include <exception>
#include <vector>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_model_store.h"
#include "kestrelvox/tts/lux_tts/lux_tts_synthesizer.h"
#include "kestrelvox/tts/lux_tts/lux_tts_tokenizer.h"

namespace kestrelvox {

namespace fs = std::filesystem;

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant,
                             std::optional<platform::ml::ComputeUnits> computeUnitsOverride)
    : logger_("LuxTtsManager"),
      directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<fs::path> cacheDirectory, std::string variant,
    std::optional<platform::ml::ComputeUnits> computeUnitsOverride, std::stop_token stop) {
  auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
  manager->initialize({}, stop);
  return manager;
}

bool LuxTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
  store->loadIfNeeded(progressHandler, stop);
  auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store, AppLogger("LuxTtsSynthesizer"));
  {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
  {
    std::lock_guard lock(mutex_);
    if (g2p_) return g2p_;
  }
  std::lock_guard creation(g2pCreation_);
  {
    std::lock_guard lock(mutex_);
    if (g2p_) return g2p_;
  }
  auto g2p = std::make_shared<const LuxTtsG2p>();
  std::lock_guard lock(mutex_);
  g2p_ = std::move(g2p);
  return g2p_;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::requireStore() const {
  std::lock_guard lock(mutex_);
  if (!store_) throw LuxTtsError::notInitialized();
  return store_;
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const fs::path& promptAudio,
                                                std::string_view promptText, float speed, std::uint64_t seed,
                                                std::stop_token stop) {
  const std::shared_ptr<LuxTtsModelStore> store = requireStore();
  const std::shared_ptr<const LuxTtsG2p> g2p = englishG2p();
  const std::string textPhonemes = g2p->phonemize(text);
  const std::string promptPhonemes = g2p->phonemize(promptText);
  return synthesizeFromPhonemes(store, textPhonemes, promptAudio, promptPhonemes, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes, const fs::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed,
                                                        std::uint64_t seed, std::stop_token stop) {
  return synthesizeFromPhonemes(requireStore(), phonemes, promptAudio, promptPhonemes, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::span<const std::int32_t> tokenIds, const fs::path& promptAudio,
                                                std::span<const std::int32_t> promptTokenIds, float speed,
                                                std::uint64_t seed, std::stop_token stop) {
  return synthesizeIds(promptTokenIds, tokenIds, promptAudio, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeFromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store,
                                                            std::string_view phonemes, const fs::path& promptAudio,
                                                            std::string_view promptPhonemes, float speed,
                                                            std::uint64_t seed, std::stop_token stop) const {
  const std::shared_ptr<const LuxTtsTokenizer> tokenizer = store->tokenizer();
  // The text first, so its vocabulary warning comes first.
  const std::vector<std::int32_t> textIds = tokenizer->tokenIds(phonemes);
  const std::vector<std::int32_t> promptIds = tokenizer->tokenIds(promptPhonemes);
  return synthesizeIds(promptIds, textIds, promptAudio, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeIds(std::span<const std::int32_t> promptIds,
                                                   std::span<const std::int32_t> textIds,
                                                   const fs::path& promptAudio, float speed, std::uint64_t seed,
                                                   std::stop_token stop) const {
  std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw LuxTtsError::notInitialized();
  std::vector<float> samples;
  try {
    samples = AudioConverter(static_cast<double>(LuxTtsConstants::melSampleRate), false).resampleAudioFile(promptAudio);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception())) throw;
    throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
  }
  return synthesizer->synthesize(promptIds, textIds, samples, speed, seed, stop);
}

void LuxTtsManager::cleanup() {
  std::shared_ptr<LuxTtsModelStore> store;
  {
    std::lock_guard lock(mutex_);
    store = std::move(store_);
    store_.reset();
    synthesizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace kestrelvox
