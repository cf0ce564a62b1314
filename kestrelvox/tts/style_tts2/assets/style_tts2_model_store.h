#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The compiled models of the StyleTTS2 engine: the eight base bundles,
// loaded by loadIfNeeded() (downloaded first when missing), and the text
// context and sampler models of the 64, 128 and 256 token buckets, fetched
// and loaded one at a time on first request. Each base model runs on the
// compute units that suit it, every model on the CPU only under a `cpuOnly`
// store. Thread-safe: one lock over the fields, never held while the
// downloader runs (two requests for one unloaded bucket may both fetch it;
// the later model is kept).
class StyleTTS2ModelStore {
 public:
  // `directory` is the models root handed to the downloader (none: its
  // default).
  StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits);

  // Downloads what is missing and loads the eight base models, unless the
  // text encoder is loaded. Throws StyleTTS2Error: modelFileNotFound or
  // corruptedModel (the models before the failing one stay loaded), the
  // downloader's errors; a cancellation passes through.
  void loadIfNeeded(std::stop_token stop = {});

  // The base models; notInitialized before they are loaded.
  platform::ml::Model textEncoder() const;
  platform::ml::Model bert() const;
  platform::ml::Model refEncoder() const;
  platform::ml::Model fusedDiffusionSampler() const;
  platform::ml::Model durationPredictor() const;
  platform::ml::Model fusedF0nHarSource() const;
  platform::ml::Model decoderPre() const;
  platform::ml::Model decoderUpsample() const;

  // The text-context model and the sampler for `tokenCount` tokens: the
  // base model up to 57, else the smallest bucket that holds them, fetched
  // and loaded on first use. Throws noBucketAvailable above 256 and
  // notInitialized before any load.
  platform::ml::Model bertModel(std::int64_t tokenCount, std::stop_token stop = {});
  platform::ml::Model samplerModel(std::int64_t tokenCount, std::stop_token stop = {});

  // The smallest bucket of at least `tokenCount` tokens (the base limit of
  // 57 does not apply); noBucketAvailable when there is none.
  static int resolveBucket(std::int64_t tokenCount);

  // The folder of the bundles; notInitialized before the first load.
  std::filesystem::path repoDir() const;

  // Forgets every loaded model; the folder and settings stay.
  void unload();

 private:
  enum class BucketKind { bert, sampler };
  platform::ml::Model bucketModel(BucketKind kind, std::int64_t tokenCount, std::stop_token stop);
  platform::ml::ModelConfiguration configuration(platform::ml::ComputeUnits units) const;

  mutable std::mutex mutex_;
  AppLogger logger_;
  std::optional<platform::ml::Model> textEncoderModel_;
  std::optional<platform::ml::Model> bertModel_;
  std::optional<platform::ml::Model> refEncoderModel_;
  std::optional<platform::ml::Model> fusedDiffusionSamplerModel_;
  std::optional<platform::ml::Model> durationPredictorModel_;
  std::optional<platform::ml::Model> fusedF0nHarSourceModel_;
  std::optional<platform::ml::Model> decoderPreModel_;
  std::optional<platform::ml::Model> decoderUpsampleModel_;
  std::map<int, platform::ml::Model> bucketBertModels_;
  std::map<int, platform::ml::Model> bucketSamplerModels_;
  std::optional<std::filesystem::path> repoDirectory_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
};

}  // namespace kestrelvox
