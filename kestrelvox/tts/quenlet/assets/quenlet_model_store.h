#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/quenlet/quenlet_variant.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The compiled models of one Quenlet variant: the encoder, loaded by
// loadIfNeeded() (the files downloaded first when missing), and each frame
// bucket's synthesizer, loaded on its first request. Thread-safe: one lock
// over the fields, not held while the files are checked or downloaded; a
// bucket is loaded under it, so two requests for one bucket load it once.
class QuenletModelStore {
 public:
  struct BucketModel {
    platform::ml::Model model;
    int bucket = 0;
  };

  // `directory` is the base folder of the repository folder (none: the
  // synthesizers' default models folder).
  QuenletModelStore(QuenletVariant variant, std::optional<std::filesystem::path> directory,
                    platform::ml::ComputeUnits computeUnits);

  // Finds or downloads the nine bundles and loads the encoder, unless it is
  // loaded. Throws the downloader's errors, QuenletError::modelFileNotFound
  // or corruptedModel; a cancellation passes through. The repository folder
  // is kept even when the encoder then fails to load.
  void loadIfNeeded(std::stop_token stop = {});

  // The encoder; notInitialized when none is loaded.
  platform::ml::Model encoder() const;

  // The synthesizer of the smallest bucket that holds `frames`, loaded on
  // first use. Throws durationOverflow above the largest bucket,
  // notInitialized before loadIfNeeded() found the files, and the load's
  // errors (the bucket stays unloaded, so the next request tries again).
  BucketModel synthesizer(std::int64_t frames, std::stop_token stop = {});

  // Drops the encoder and every synthesizer model; the folder stays known.
  void unload();

 private:
  platform::ml::Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                std::stop_token stop) const;

  const QuenletVariant variant_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  AppLogger logger_;

  mutable std::mutex mutex_;
  std::optional<platform::ml::Model> encoderModel_;
  std::map<int, platform::ml::Model> bucketModels_;
  std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace kestrelvox
