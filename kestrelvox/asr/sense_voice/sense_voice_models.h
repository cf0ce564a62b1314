#pragma once

#include <filesystem>

#include "kestrelvox/asr/sense_voice/sense_voice_config.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "platform/ml/model.h"

// The SenseVoice preprocessor, the encoder of one precision and their
// vocabulary, installed from the hub into the shared folder
// "sensevoice-small" (all precisions share the preprocessor and "vocab.json").
namespace kestrelvox {

struct SenseVoiceModels {
  platform::ml::Model preprocessor;
  platform::ml::Model encoder;
  TokenVocabulary vocabulary;

  // The files of one precision.
  static ModelNames::NameSet requiredFiles(SenseVoiceEncoderPrecision precision);

  // Returns the family folder; see ModelRecord::download.
  static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                        bool force = false, const DownloadProgressHandler& progressHandler = {});
  static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
  // Loads the preprocessor, then the encoder, then the vocabulary. Throws
  // ASRError::processingFailed("SenseVoice model not found: <name>") or the
  // vocabulary's errors (see readVocabularyFile).
  static SenseVoiceModels load(const std::filesystem::path& folder,
                               SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16);
  // Loads through the hub's recovery: a missing or damaged cache is
  // downloaded (again) before a second load.
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          const DownloadProgressHandler& progressHandler = {});
};

}  // namespace kestrelvox
