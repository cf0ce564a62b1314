#include "kestrelvox/tts/pocket_tts/manager/pocket_tts_manager.h"

#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_voice_cloner.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : language_(language),
      store_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                   computeUnits)),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize(std::stop_token stop) {
  store_->loadIfNeeded(stop);
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
  if (!isAvailable()) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::resolve(const std::optional<std::string>& voice) const {
  if (voice) return *voice;
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

std::string PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                         float temperature, bool deEss, int maxTokensPerChunk, std::stop_token stop) {
  return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk, stop).audio;
}

std::string PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature, bool deEss, int maxTokensPerChunk, std::stop_token stop) {
  requireInitialized();
  const Synth::Context::Scope scope(store_);
  return Synth::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_, stop)
      .audio;
}

PocketTtsManager::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       float temperature, bool deEss,
                                                                       int maxTokensPerChunk, std::stop_token stop) {
  requireInitialized();
  const Synth::Context::Scope scope(store_);
  return Synth::synthesize(text, resolve(voice), temperature, std::nullopt, deEss, maxTokensPerChunk, language_,
                           stop);
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                           const std::optional<std::string>& voice,
                                                           float temperature, int maxTokensPerChunk) {
  requireInitialized();
  const PocketTtsVoiceData voiceData = store_->voiceData(resolve(voice));
  return synthesizeStreaming(text, voiceData, temperature, maxTokensPerChunk);
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                           const PocketTtsVoiceData& voiceData, float temperature,
                                                           int maxTokensPerChunk) {
  requireInitialized();
  const Synth::Context::Scope scope(store_);
  return Synth::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  return buildSession(store_->voiceData(resolve(voice)), temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature,
                                                                std::optional<std::uint64_t> seed) {
  requireInitialized();
  return buildSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData,
                                                                 float temperature,
                                                                 std::optional<std::uint64_t> seed) {
  const Synth::Context::Scope scope(store_);
  return Synth::makeSession(voiceData, temperature, seed, language_);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk, std::stop_token stop) {
  const std::string audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk, stop);
  platform::sys::writeFileAtomically(outputFile, audio);
  logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return store_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, std::stop_token stop) {
  store_->loadMimiEncoderIfNeeded(stop);
  return store_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples, std::stop_token stop) {
  store_->loadMimiEncoderIfNeeded(stop);
  return store_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& voiceFile,
                                                      std::stop_token stop) {
  PocketTtsVoiceData voice = cloneVoice(audioFile, stop);
  saveClonedVoice(voice, voiceFile);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace kestrelvox
