#pragma once

#include <filesystem>
#include <string>

#include "kestrelvox/asr/paraformer/paraformer_config.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "platform/ml/model.h"

// The four Paraformer models of one precision and their vocabulary,
// installed from the hub into the shared folder "paraformer-large-zh" (both
// precisions share the preprocessor, the CIF alphas model and "vocab.json").
namespace kestrelvox {

// One timed unit of Paraformer output, in seconds from the start of the audio.
struct TimestampedSegment {
  double startTime = 0;
  double endTime = 0;
  std::string text;
  bool operator==(const TimestampedSegment&) const = default;
};

struct ParaformerModels {
  platform::ml::Model preprocessor;
  platform::ml::Model encoder;
  platform::ml::Model cifAlphas;
  platform::ml::Model decoder;
  TokenVocabulary vocabulary;

  // The files of one precision.
  static ModelNames::NameSet requiredFiles(ParaformerPrecision precision);

  // Returns the family folder; see ModelRecord::download.
  static std::filesystem::path download(ParaformerPrecision precision = ParaformerPrecision::fp16, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});
  static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
  // Loads preprocessor, encoder, CIF alphas and decoder in that order, then
  // the vocabulary. Throws ASRError::processingFailed("Paraformer model not
  // found: <name>") or the vocabulary's errors (see readVocabularyFile).
  static ParaformerModels load(const std::filesystem::path& folder,
                               ParaformerPrecision precision = ParaformerPrecision::fp16);
  // Loads through the hub's recovery: a missing or damaged cache is
  // downloaded (again) before a second load.
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                          const DownloadProgressHandler& progressHandler = {});
};

}  // namespace kestrelvox
