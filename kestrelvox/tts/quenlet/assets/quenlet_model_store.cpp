#include "kestrelvox/tts/quenlet/assets/quenlet_model_store.h"

#include <string>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/quenlet_constants.h"
#include "kestrelvox/tts/quenlet/assets/quenlet_resource_downloader.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "kestrelvox/tts/shared/tts_bundle_loader.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

QuenletModelStore::QuenletModelStore(QuenletVariant variant, std::optional<fs::path> directory,
                                     ml::ComputeUnits computeUnits)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      logger_("QuenletModelStore") {}

ml::Model QuenletModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                       std::stop_token stop) const {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits_;
  return loadTtsBundle(
      repoDir, fileName, configuration, [](const std::string& name) { return QuenletError::modelFileNotFound(name); },
      [](const std::string& name, const std::string& why) { return QuenletError::corruptedModel(name, why); }, nullptr,
      stop);
}

void QuenletModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (encoderModel_) return;
  }
  const fs::path repoDir = QuenletResourceDownloader::ensureModels(variant_, directory_, {}, stop);

  std::lock_guard lock(mutex_);
  repoDirectory_ = repoDir;
  if (encoderModel_) return;  // another call loaded it meanwhile
  encoderModel_ = loadModel(repoDir, ModelNames::Quenlet::encoderFile, stop);
  logger_.info("Quenlet " + variant_.rawValue() + " encoder loaded from " + repoDir.string());
}

ml::Model QuenletModelStore::encoder() const {
  std::lock_guard lock(mutex_);
  if (!encoderModel_) throw QuenletError::notInitialized();
  return *encoderModel_;
}

QuenletModelStore::BucketModel QuenletModelStore::synthesizer(std::int64_t frames, std::stop_token stop) {
  int bucket = 0;
  for (const int candidate : QuenletConstants::frameBuckets) {
    if (candidate >= frames) {
      bucket = candidate;
      break;
    }
  }
  if (bucket == 0) throw QuenletError::durationOverflow(frames, QuenletConstants::maxFrames);

  std::lock_guard lock(mutex_);
  if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
  if (!repoDirectory_) throw QuenletError::notInitialized();
  ml::Model model = loadModel(*repoDirectory_, ModelNames::Quenlet::synthesizerFile(bucket), stop);
  bucketModels_.emplace(bucket, model);
  logger_.info("Quenlet " + variant_.rawValue() + " synthesizer bucket f" + std::to_string(bucket) + " loaded");
  return {model, bucket};
}

void QuenletModelStore::unload() {
  std::lock_guard lock(mutex_);
  encoderModel_.reset();
  bucketModels_.clear();
}

}  // namespace kestrelvox
