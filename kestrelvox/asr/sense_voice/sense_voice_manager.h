#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrelvox/asr/sense_voice/sense_voice_config.h"
#include "kestrelvox/asr/sense_voice/sense_voice_models.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/app_logger.h"

// The SenseVoice recognizer: the preprocessor and the CTC encoder run once
// over the whole input (at most 1800 feature frames; longer input is cut),
// the CTC scores are decoded greedily and the model's bracketed tags
// ("<|zh|>", ...) are removed from the text.
//
// Thread-safe: one mutex serialises the transcriptions. Several managers may
// share one model set.
namespace kestrelvox {

class SenseVoiceManager {
 public:
  SenseVoiceManager(SenseVoiceModels models, std::int32_t language = SenseVoiceConfig::defaultLanguage,
                    std::int32_t textNorm = SenseVoiceConfig::defaultTextNorm);
  SenseVoiceManager(const SenseVoiceManager&) = delete;
  SenseVoiceManager& operator=(const SenseVoiceManager&) = delete;

  // The models through SenseVoiceModels::downloadAndLoad, with the default
  // language and text-normalization ids.
  static std::unique_ptr<SenseVoiceManager> load(
      SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
      const DownloadProgressHandler& progressHandler = {});

  const SenseVoiceModels models;
  const std::int32_t language;
  const std::int32_t textNorm;

  // The whole file as 16 kHz mono (conversion failures thrown unchanged),
  // then as transcribe(audio).
  std::string transcribe(const std::filesystem::path& audioURL);
  // The text of 16 kHz mono samples. A missing model output throws
  // ASRError::processingFailed; prediction failures are thrown unchanged.
  std::string transcribe(std::span<const float> audio);

  // Greedy CTC over per-position arg-max ids: the blank (0) is dropped and a
  // run of equal ids gives one id; a repeat after a blank is kept.
  static std::vector<std::int64_t> collapseGreedy(std::span<const int> argmaxIds);

 private:
  std::unordered_map<std::int64_t, std::string> vocabulary_;
  AppLogger logger_{"SenseVoiceManager"};
  std::mutex mutex_;
};

}  // namespace kestrelvox
