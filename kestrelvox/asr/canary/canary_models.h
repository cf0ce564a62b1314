#pragma once

#include <filesystem>

#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/download/canary_precision.h"
#include "kestrelvox/download/download_config.h"
#include "platform/ml/model.h"

// The four Canary models of one precision and their vocabulary, installed
// from the hub into the shared folder "canary-1b-v2" (all precisions share
// the preprocessor, projection and "vocab.json").
namespace kestrelvox {

struct CanaryModels {
  platform::ml::Model preprocessor;
  platform::ml::Model encoder;
  platform::ml::Model decoder;
  platform::ml::Model projection;
  Tokenizer tokenizer;

  // Returns the family folder; see ModelRecord::download. Only the files of
  // `precision` count as present.
  static std::filesystem::path download(CanaryPrecision precision = CanaryPrecision::int4, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});
  // Every file of the precision present and complete.
  static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);
  // Loads preprocessor, encoder, decoder and projection in that order, then
  // the vocabulary. Throws ASRError::processingFailed("Canary model not
  // found: <name>") and the Tokenizer's errors.
  static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision = CanaryPrecision::int4);
  static CanaryModels downloadAndLoad(CanaryPrecision precision = CanaryPrecision::int4,
                                      const DownloadProgressHandler& progressHandler = {});
};

}  // namespace kestrelvox
