#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/lux_tts/lux_tts_tokenizer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// The LuxTTS models and phoneme vocabulary: loadIfNeeded() makes sure the
// model folder is complete (downloading it when not) and loads the variant's
// text encoder and decoder and the tokenizer; each vocoder is loaded on its
// first request. Compute units: the override for every model when given;
// otherwise CPU and Neural Engine for the "ane" text encoder and decoder,
// CPU and GPU for every other model.
//
// Thread-safe: one lock over the fields, not held while the downloader runs
// (two overlapping loads may both load, the later models are kept), but held
// while a vocoder loads, so a vocoder is never loaded twice.
class LuxTtsModelStore {
 public:
  // `directory` is the models root handed to the downloader (none: its
  // default); `variant` names the sub-folder of the text encoder and decoder.
  LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                   std::optional<platform::ml::ComputeUnits> computeUnitsOverride = std::nullopt);

  // Does nothing when the text encoder is loaded. Throws LuxTtsError
  // (downloadFailed, modelFileNotFound, corruptedModel, the tokenizer's
  // tokenizerFailed) or the cache root's filesystem error; a cancellation
  // passes through. Models loaded before a failure stay loaded.
  void loadIfNeeded(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // The loaded models and vocabulary; notInitialized before loadIfNeeded()
  // and after unload().
  platform::ml::Model textEncoder() const;
  platform::ml::Model fmDecoder() const;
  std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;

  // The vocoder of a bucket: "vocoder/Vocoder282.mlmodelc" for 282, the 555
  // vocoder for any other bucket; loaded on first request and kept.
  // notInitialized before the folder is known.
  platform::ml::Model vocoder(int bucket, std::stop_token stop = {});

  // Drops the models and the tokenizer; the folder stays known, so vocoders
  // can load again.
  void unload();

  const std::string& variant() const { return variant_; }

 private:
  platform::ml::Model loadModel(const std::filesystem::path& folder, const std::string& fileName,
                                platform::ml::ComputeUnits units, std::stop_token stop) const;

  mutable std::mutex mutex_;
  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const std::string variant_;
  const std::optional<platform::ml::ComputeUnits> computeUnitsOverride_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::optional<platform::ml::Model> textEncoderModel_;
  std::optional<platform::ml::Model> fmDecoderModel_;
  std::map<int, platform::ml::Model> vocoderModels_;
  std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace kestrelvox
