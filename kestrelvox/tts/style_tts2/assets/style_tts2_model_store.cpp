#include "kestrelvox/tts/style_tts2/assets/style_tts2_model_store.h"

#include <array>
#include <chrono>
#include <string>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/shared/tts_bundle_loader.h"
#include "kestrelvox/tts/style_tts2/assets/style_tts2_resource_downloader.h"
#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::StyleTTS2;

namespace {

const ml::Model& required(const std::optional<ml::Model>& model) {
  if (!model) throw StyleTTS2Error::notInitialized();
  return *model;
}

ml::Model load(const fs::path& folder, const std::string& name, const ml::ModelConfiguration& configuration,
               const AppLogger& logger, std::stop_token stop) {
  return loadTtsBundle(
      folder, name, configuration, [](const std::string& missing) { return StyleTTS2Error::modelFileNotFound(missing); },
      [](const std::string& broken, const std::string& why) { return StyleTTS2Error::corruptedModel(broken, why); },
      &logger, stop);
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits)
    : logger_("StyleTTS2ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

ml::ModelConfiguration StyleTTS2ModelStore::configuration(ml::ComputeUnits units) const {
  ml::ModelConfiguration result;
  result.computeUnits = computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : units;
  return result;
}

void StyleTTS2ModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
  }
  const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, {}, stop);

  std::lock_guard lock(mutex_);
  repoDirectory_ = folder;
  logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  const struct {
    std::optional<ml::Model>* field;
    const std::string* bundle;
    ml::ComputeUnits units;
  } bundles[] = {
      {&textEncoderModel_, &names::textEncoderFile, ml::ComputeUnits::cpuOnly},
      {&bertModel_, &names::bertFile, ml::ComputeUnits::all},
      {&refEncoderModel_, &names::refEncoderFile, ml::ComputeUnits::cpuAndGPU},
      {&fusedDiffusionSamplerModel_, &names::fusedDiffusionSamplerFile, ml::ComputeUnits::all},
      {&durationPredictorModel_, &names::durationPredictorFile, ml::ComputeUnits::cpuOnly},
      {&fusedF0nHarSourceModel_, &names::fusedF0nHarSourceFile, ml::ComputeUnits::cpuOnly},
      {&decoderPreModel_, &names::decoderPreFile, ml::ComputeUnits::cpuAndNeuralEngine},
      {&decoderUpsampleModel_, &names::decoderUpsampleFile, ml::ComputeUnits::cpuOnly},
  };
  for (const auto& bundle : bundles) {
    *bundle.field = load(folder, *bundle.bundle, configuration(bundle.units), logger_, stop);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logger_.info("StyleTTS2 default models loaded in " + platform::sys::formatFixed(elapsed.count(), 2) + "s");
}

ml::Model StyleTTS2ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  return required(textEncoderModel_);
}

ml::Model StyleTTS2ModelStore::bert() const {
  std::lock_guard lock(mutex_);
  return required(bertModel_);
}

ml::Model StyleTTS2ModelStore::refEncoder() const {
  std::lock_guard lock(mutex_);
  return required(refEncoderModel_);
}

ml::Model StyleTTS2ModelStore::fusedDiffusionSampler() const {
  std::lock_guard lock(mutex_);
  return required(fusedDiffusionSamplerModel_);
}

ml::Model StyleTTS2ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  return required(durationPredictorModel_);
}

ml::Model StyleTTS2ModelStore::fusedF0nHarSource() const {
  std::lock_guard lock(mutex_);
  return required(fusedF0nHarSourceModel_);
}

ml::Model StyleTTS2ModelStore::decoderPre() const {
  std::lock_guard lock(mutex_);
  return required(decoderPreModel_);
}

ml::Model StyleTTS2ModelStore::decoderUpsample() const {
  std::lock_guard lock(mutex_);
  return required(decoderUpsampleModel_);
}

ml::Model StyleTTS2ModelStore::bertModel(std::int64_t tokenCount, std::stop_token stop) {
  return bucketModel(BucketKind::bert, tokenCount, stop);
}

ml::Model StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount, std::stop_token stop) {
  return bucketModel(BucketKind::sampler, tokenCount, stop);
}

int StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
  for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
    if (bucket >= tokenCount) return bucket;
  }
  throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

ml::Model StyleTTS2ModelStore::bucketModel(BucketKind kind, std::int64_t tokenCount, std::stop_token stop) {
  const bool bert = kind == BucketKind::bert;
  fs::path folder;
  int bucket = 0;
  {
    std::lock_guard lock(mutex_);
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
      return required(bert ? bertModel_ : fusedDiffusionSamplerModel_);
    }
    bucket = resolveBucket(tokenCount);
    const auto& models = bert ? bucketBertModels_ : bucketSamplerModels_;
    if (const auto found = models.find(bucket); found != models.end()) return found->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    folder = *repoDirectory_;
  }
  StyleTTS2ResourceDownloader::ensureBucket(bucket, folder, stop);

  const std::string* bundle = nullptr;
  switch (bucket) {
    case 64: bundle = bert ? &names::bertT64File : &names::fusedDiffusionSamplerT64File; break;
    case 128: bundle = bert ? &names::bertT128File : &names::fusedDiffusionSamplerT128File; break;
    case 256: bundle = bert ? &names::bertT256File : &names::fusedDiffusionSamplerT256File; break;
    default: throw StyleTTS2Error::noBucketAvailable(tokenCount);
  }
  std::lock_guard lock(mutex_);
  ml::Model model = load(folder, *bundle, configuration(ml::ComputeUnits::all), logger_, stop);
  (bert ? bucketBertModels_ : bucketSamplerModels_).insert_or_assign(bucket, model);
  return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
  std::lock_guard lock(mutex_);
  for (auto* field : {&textEncoderModel_, &bertModel_, &refEncoderModel_, &fusedDiffusionSamplerModel_,
                      &durationPredictorModel_, &fusedF0nHarSourceModel_, &decoderPreModel_, &decoderUpsampleModel_}) {
    field->reset();
  }
  bucketBertModels_.clear();
  bucketSamplerModels_.clear();
}

}  // namespace kestrelvox
