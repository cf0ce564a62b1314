#include "kestrelvox/tts/lux_tts/lux_tts_model_store.h"

#include <chrono>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_resource_downloader.h"
#include "kestrelvox/tts/shared/tts_bundle_loader.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::LuxTts;

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<ml::ComputeUnits> computeUnitsOverride)
    : logger_("LuxTtsModelStore"),
      directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

ml::Model LuxTtsModelStore::loadModel(const fs::path& folder, const std::string& fileName, ml::ComputeUnits units,
                                      std::stop_token stop) const {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnitsOverride_.value_or(units);
  return loadTtsBundle(
      folder, fileName, configuration, [](const std::string& name) { return LuxTtsError::modelFileNotFound(name); },
      [](const std::string& name, const std::string& why) { return LuxTtsError::corruptedModel(name, why); }, &logger_,
      stop);
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
  }
  const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler, stop);

  std::lock_guard lock(mutex_);
  repoDirectory_ = folder;
  logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  const ml::ComputeUnits units = variant_ == names::aneVariant ? ml::ComputeUnits::cpuAndNeuralEngine
                                                               : ml::ComputeUnits::cpuAndGPU;
  textEncoderModel_ = loadModel(folder, names::textEncoderFile(variant_), units, stop);
  fmDecoderModel_ = loadModel(folder, names::fmDecoderFile(variant_), units, stop);
  loadedTokenizer_ = std::make_shared<const LuxTtsTokenizer>(folder / names::tokensFile);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logger_.info("LuxTTS models loaded in " + platform::sys::formatFixed(elapsed.count(), 2) + "s");
}

ml::Model LuxTtsModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  if (!textEncoderModel_) throw LuxTtsError::notInitialized();
  return *textEncoderModel_;
}

ml::Model LuxTtsModelStore::fmDecoder() const {
  std::lock_guard lock(mutex_);
  if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
  return *fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
  std::lock_guard lock(mutex_);
  if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
  return loadedTokenizer_;
}

ml::Model LuxTtsModelStore::vocoder(int bucket, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
  if (!repoDirectory_) throw LuxTtsError::notInitialized();
  const std::string& file = bucket == 282 ? names::vocoder282File : names::vocoder555File;
  ml::Model model = loadModel(*repoDirectory_, file, ml::ComputeUnits::cpuAndGPU, stop);
  vocoderModels_.emplace(bucket, model);
  return model;
}

void LuxTtsModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  fmDecoderModel_.reset();
  vocoderModels_.clear();
  loadedTokenizer_.reset();
}

}  // namespace kestrelvox
