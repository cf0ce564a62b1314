#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The compiled Supertonic-3 models of one manager: text encoder, duration
// predictor, vocoder and the vector estimator of the chosen option, with the
// model set's configuration from "tts.json". The fixed-length vector
// estimators of the aneBucketed option load one bucket at a time, when a
// latent of that length first needs one. Thread-safe: one lock over the
// fields, not held while the downloader runs; models load under it.
class Supertonic3ModelStore {
 public:
  // `directory` is the base folder handed to the downloader (none: its
  // default).
  Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                        Supertonic3VectorEstimator vectorEstimator);

  // The configuration: the defaults until a load read a usable "tts.json".
  Supertonic3Config config() const;

  // Downloads what the option needs when anything is missing, reads
  // "tts.json" and loads the shared models (and the dynamic options' one
  // vector estimator), unless the text encoder is loaded. A "tts.json" that
  // cannot be read or decoded, or whose values are not positive or make a
  // chunk size or channel count beyond 32 bits, is logged as a warning and
  // the configuration kept. Throws Supertonic3Error: the downloader's
  // errors, modelFileNotFound or corruptedModel (the models loaded before
  // the failing one stay); a cancellation passes through.
  void loadIfNeeded(std::stop_token stop = {});

  // The loaded models; notInitialized when not loaded.
  platform::ml::Model textEncoder() const;
  platform::ml::Model durationPredictor() const;
  platform::ml::Model vocoder() const;

  struct VectorEstimatorChoice {
    platform::ml::Model model;
    // The length the latent is padded to for it.
    std::int64_t paddedLength = 0;
  };
  // The vector estimator for a latent of `latentLength` frames: the dynamic
  // options' model with the length unpadded, or the smallest bucket of 128,
  // 256 and 512 frames that holds it, loaded on first use. Throws
  // notInitialized, inferenceFailed("vector_estimator", …) above 512 frames,
  // and the load errors of loadIfNeeded.
  VectorEstimatorChoice vectorEstimator(std::int64_t latentLength, std::stop_token stop = {});

  // The local Supertonic-3 folder and its character table's path (not
  // checked); notInitialized before the first successful download check.
  std::filesystem::path repoDir() const;
  std::filesystem::path unicodeIndexerURL() const;

  // Forgets every loaded model; the folder and configuration stay.
  void unload();

 private:
  platform::ml::ModelConfiguration configuration(platform::ml::ComputeUnits units) const;

  mutable std::mutex mutex_;
  AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator veOption_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::optional<platform::ml::Model> textEncoderModel_;
  std::optional<platform::ml::Model> durationPredictorModel_;
  std::optional<platform::ml::Model> vocoderModel_;
  std::optional<platform::ml::Model> vectorEstimatorModel_;
  std::map<std::int64_t, platform::ml::Model> bucketModels_;
  Supertonic3Config config_;
};

}  // namespace kestrelvox
