#include "kestrelvox/tts/neu_tts/neu_tts_manager.h"

#include <algorithm>

#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

NeuTtsManager::NeuTtsManager() : logger_("NeuTtsManager") {}

std::shared_ptr<const NeuTtsModels> NeuTtsManager::loaded(const DownloadProgressHandler& progressHandler,
                                                          std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (models_) return models_;
  }
  // Overlapping loads both load; the later store wins.
  auto models = std::make_shared<const NeuTtsModels>(NeuTtsModels::load(std::nullopt, progressHandler, {}, stop));
  {
    std::lock_guard lock(mutex_);
    models_ = models;
  }
  logger_.info("NeuTTS-2E models ready");
  return models;
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  loaded(progressHandler, stop);
}

std::vector<std::string> NeuTtsManager::speakers() const {
  std::lock_guard lock(mutex_);
  return models_ ? models_->speakers : std::vector<std::string>{};
}

std::string NeuTtsManager::summary(const NeuTtsSynthesizer::Result& result) {
  const auto milliseconds = [](double seconds) { return std::to_string(static_cast<std::int64_t>(seconds * 1000)); };
  const int tokens = result.generatedTokenCount > 1 ? result.generatedTokenCount : 1;
  return "Synthesized " +
         platform::sys::formatFixed(static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate, 2) +
         "s (" + std::to_string(result.codeCount) + " codes): prefill " + milliseconds(result.prefillSeconds) +
         "ms, decode " + platform::sys::formatFixed(result.decodeSeconds * 1000 / tokens, 1) + "ms/token, codec " +
         milliseconds(result.codecSeconds) + "ms";
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker,
                                               std::string_view emotion, float temperature, int topK,
                                               std::uint64_t seed, std::stop_token stop) {
  const std::shared_ptr<const NeuTtsModels> models = loaded({}, stop);
  const NeuTtsSynthesizer::Result result =
      NeuTtsSynthesizer(*models).synthesize(text, speaker, emotion, temperature, topK, seed, stop);
  logger_.info(summary(result));
  return Audio{result.samples, NeuTtsConstants::sampleRate};
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::uint64_t seed, std::stop_token stop) {
  const std::shared_ptr<const NeuTtsModels> models = loaded({}, stop);
  return synthesize(text, models->speakers.front(), NeuTtsConstants::defaultEmotion, NeuTtsConstants::temperature,
                    NeuTtsConstants::topK, seed, stop);
}

}  // namespace kestrelvox
