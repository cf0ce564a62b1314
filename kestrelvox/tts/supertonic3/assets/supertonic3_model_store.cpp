#include "kestrelvox/tts/supertonic3/assets/supertonic3_model_store.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/shared/tts_bundle_loader.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_resource_downloader.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "platform/sys/files.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Supertonic3;

namespace {

const ml::Model& required(const std::optional<ml::Model>& model) {
  if (!model) throw Supertonic3Error::notInitialized();
  return *model;
}

ml::Model load(const fs::path& folder, const std::string& name, const ml::ModelConfiguration& configuration,
               const AppLogger& logger, std::stop_token stop) {
  return loadTtsBundle(
      folder, name, configuration,
      [](const std::string& missing) { return Supertonic3Error::modelFileNotFound(missing); },
      [](const std::string& broken, const std::string& why) { return Supertonic3Error::corruptedModel(broken, why); },
      &logger, stop);
}

// A configuration the synthesizer can compute with: every value positive,
// and the chunk size and channel count within 32 bits. Throws
// std::invalid_argument naming the first value that is not.
void checkUsable(const Supertonic3Config& config) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* key;
    std::int64_t value;
  } values[] = {{"sample_rate", config.ae.sampleRate},
                {"base_chunk_size", config.ae.baseChunkSize},
                {"chunk_compress_factor", config.ttl.chunkCompressFactor},
                {"latent_dim", config.ttl.latentDim}};
  for (const auto& [key, value] : values) {
    if (value <= 0 || value > limit) {
      throw std::invalid_argument(std::string(key) + " must be positive and fit 32 bits (got " +
                                  std::to_string(value) + ")");
    }
  }
  if (config.ae.baseChunkSize > limit / config.ttl.chunkCompressFactor) {
    throw std::invalid_argument("base_chunk_size × chunk_compress_factor does not fit 32 bits");
  }
  if (config.ttl.latentDim > limit / config.ttl.chunkCompressFactor) {
    throw std::invalid_argument("chunk_compress_factor × latent_dim does not fit 32 bits");
  }
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

ml::ModelConfiguration Supertonic3ModelStore::configuration(ml::ComputeUnits units) const {
  ml::ModelConfiguration result;
  result.computeUnits = computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : units;
  return result;
}

Supertonic3Config Supertonic3ModelStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void Supertonic3ModelStore::loadIfNeeded(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (textEncoderModel_) return;
  }
  const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), {}, stop);

  std::lock_guard lock(mutex_);
  repoDirectory_ = folder;
  const fs::path configFile = folder / names::configFile;
  std::error_code ignored;
  if (fs::exists(configFile, ignored)) {
    try {
      const Supertonic3Config decoded = Supertonic3Config::decode(platform::sys::readFile(configFile));
      checkUsable(decoded);
      config_ = decoded;
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to decode tts.json (") + error.what() + "); using compile-time defaults");
    }
  }

  logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  const ml::ModelConfiguration shared = configuration(computeUnits_);
  textEncoderModel_ = load(folder, names::textEncoderFile, shared, logger_, stop);
  durationPredictorModel_ = load(folder, names::durationPredictorFile, shared, logger_, stop);
  vocoderModel_ = load(folder, names::vocoderFile, shared, logger_, stop);
  switch (veOption_.kind) {
    case Supertonic3VectorEstimator::Kind::aneBucketed: break;
    case Supertonic3VectorEstimator::Kind::dynamic:
      vectorEstimatorModel_ =
          load(folder, names::vectorEstimatorFileFor(std::string(rawValue(*veOption_.quantization)), std::nullopt),
               configuration(ml::ComputeUnits::cpuAndGPU), logger_, stop);
      break;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic:
      vectorEstimatorModel_ = load(folder, names::vectorEstimatorFile, shared, logger_, stop);
      break;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logger_.info("Supertonic-3 models loaded in " + platform::sys::formatFixed(elapsed.count(), 2) + "s");
}

ml::Model Supertonic3ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  return required(textEncoderModel_);
}

ml::Model Supertonic3ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  return required(durationPredictorModel_);
}

ml::Model Supertonic3ModelStore::vocoder() const {
  std::lock_guard lock(mutex_);
  return required(vocoderModel_);
}

Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength,
                                                                                   std::stop_token stop) {
  std::lock_guard lock(mutex_);
  if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
    return {required(vectorEstimatorModel_), latentLength};
  }
  std::optional<int> bucket;
  for (const int candidate : names::aneBuckets) {
    if (candidate >= latentLength) {
      bucket = candidate;
      break;
    }
  }
  if (!bucket) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
  }
  if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  const std::string file =
      names::vectorEstimatorFileFor(std::string(rawValue(veOption_.quantization.value_or(Supertonic3Quantization::int4))),
                                    *bucket);
  ml::Model model = load(*repoDirectory_, file, configuration(ml::ComputeUnits::cpuAndNeuralEngine), logger_, stop);
  bucketModels_.insert_or_assign(*bucket, model);
  return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / names::unicodeIndexerFile; }

void Supertonic3ModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vectorEstimatorModel_.reset();
  bucketModels_.clear();
  vocoderModel_.reset();
}

}  // namespace kestrelvox
