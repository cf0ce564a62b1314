#include "kestrelvox/diarizer/sortformer/sortformer_models.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/number_text.h"
#include "platform/sys/system_stats.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void storeLength(const ml::MultiArray& array, std::int64_t value, const char* name) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw SortformerError::inferenceFailed(std::string(name) + " " + std::to_string(value) +
                                           " does not fit a 32-bit integer");
  }
  array.setValue(0, static_cast<double>(value));
}

struct NamedOutput {
  ml::MultiArray array;
  const char* name = "";
  explicit operator bool() const { return static_cast<bool>(array); }
};

// The first output present under `names` with element type `type`.
NamedOutput output(const ml::DictionaryFeatureProvider& outputs, std::initializer_list<const char*> names,
                   ml::DataType type) {
  for (const char* name : names) {
    const auto array = outputs.multiArray(name);
    if (array && array.dataType() == type) return {array, name};
  }
  return {};
}

// The output's values; a NaN or an infinity fails the chunk, naming the
// output, rather than reading as silence (or entering the speaker cache).
std::vector<float> finiteValues(const NamedOutput& output) {
  std::vector<float> values = output.array.toFloatVector();
  requireFiniteOutput(std::span<const float>(values), std::string("Sortformer model output ") + output.name,
                      SortformerError::inferenceFailed);
  return values;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, ml::Model main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  validateSortformerSizes(config);
  const std::int64_t D = SortformerConfig::preEncoderDims;
  chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures},
                                                     ml::DataType::float32);
  fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, D}, ml::DataType::float32);
  spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, D}, ml::DataType::float32);
  chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::DataType::int32);
  fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::DataType::int32);
  spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::DataType::int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<ml::ComputeUnits> computeUnits) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = std::chrono::steady_clock::now();
  logger().info("Compiling main model...");
  const auto compiled = ml::Model::compileModel(mainModelPath);
  const ml::ComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
  ml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  auto model = ml::Model::load(compiled, configuration);
  logger().info("Loaded main Sortformer model (computeUnits=" + std::to_string(static_cast<int>(units)) + ")");
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + platform::sys::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       std::optional<std::filesystem::path> cacheDirectory,
                                                       std::optional<ml::ComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  if (!config.modelVariant()) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string fileName = ModelNames::Sortformer::fileName(*config.modelVariant(), config.precision);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
  const ml::ComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
  auto models = ModelHub::loadModels(Repo::sortformer, {fileName}, directory, units, fileName,
                                     DownloadConfig::defaults(), progressHandler);
  const auto found = models.find(fileName);
  if (found == models.end()) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + platform::sys::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, found->second, elapsed);
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  return recommendedComputeUnits(config, platform::sys::readHostFacts().physicalMemoryBytes);
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                           std::uint64_t physicalMemoryBytes) {
  using ModelNames::Sortformer::Variant;
  const auto variant = config.modelVariant();
  const bool large = variant == Variant::highContextV2 || variant == Variant::highContextV2_1;
  const double gib = static_cast<double>(physicalMemoryBytes) / 1073741824.0;
  if (large && config.precision == ModelNames::Sortformer::ModelPrecision::fp16 && gib < 8.0) {
    logger().warning("Loading large fp16 " + ModelNames::Sortformer::caseName(*variant) + " head on a " +
                     platform::sys::formatFixed(gib, 1) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang" +
                     ". Use SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                     "computeUnits explicitly to override.");
    return ml::ComputeUnits::cpuOnly;
  }
  return ml::ComputeUnits::all;
}

ml::ModelConfiguration SortformerModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = std::getenv("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel_.description().creatorDefinedMetadata;
  const auto read = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return parseInt64(it->second);
  };
  const auto chunkLen = read("chunk_len");
  const auto left = read("chunk_left_context");
  const auto right = read("chunk_right_context");
  const auto fifoLen = read("fifo_len");
  const auto spkcacheLen = read("spkcache_len");
  if (!chunkLen || !left || !right || !fifoLen || !spkcacheLen) return std::nullopt;
  return EmbeddedConfig{*chunkLen, *left, *right, *fifoLen, *spkcacheLen};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig& /*config*/) const {
  memoryOptimizer_->optimizedCopy(chunk, chunkArray_, 0, true);
  memoryOptimizer_->optimizedCopy(spkcache, spkcacheArray_, 0, true);
  memoryOptimizer_->optimizedCopy(fifo, fifoArray_, 0, true);
  storeLength(chunkLengthArray_, chunkLength, "chunk_lengths");
  storeLength(fifoLengthArray_, fifoLength, "fifo_lengths");
  storeLength(spkcacheLengthArray_, spkcacheLength, "spkcache_lengths");

  const ml::DictionaryFeatureProvider inputs{
      {"chunk", chunkArray_},       {"chunk_lengths", chunkLengthArray_},
      {"spkcache", spkcacheArray_}, {"spkcache_lengths", spkcacheLengthArray_},
      {"fifo", fifoArray_},         {"fifo_lengths", fifoLengthArray_},
  };
  const auto outputs = compatPrediction(mainModel_, inputs);

  MainModelOutput result;
  const auto predictions = output(outputs, {"speaker_preds_out", "speaker_preds"}, ml::DataType::float32);
  if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  result.predictions = finiteValues(predictions);

  std::optional<std::int64_t> length;
  for (const char* name : {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}) {
    const auto array = outputs.multiArray(name);
    if (array && array.dataType() == ml::DataType::int32 && array.count() > 0) {
      length = static_cast<std::int64_t>(array.value(0));
      break;
    }
  }
  if (!length) {
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  result.chunkLength = *length;

  auto embeddings = output(outputs, {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}, ml::DataType::float32);
  if (!embeddings) embeddings = output(outputs, {"chunk_pre_encoder_embs_out"}, ml::DataType::float16);
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.chunkEmbeddings = finiteValues(embeddings);
  return result;
}

}  // namespace kestrelvox
