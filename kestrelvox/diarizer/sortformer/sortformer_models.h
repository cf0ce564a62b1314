#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/sortformer_config.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"

namespace kestrelvox {

// The compiled streaming Sortformer model with the six input tensors every
// call reuses: log-mel features of one chunk, the speaker cache and the FIFO,
// each with its valid length. Copies share the model and the tensors, so
// calls on one value and its copies must not overlap (the diarizer makes
// them under its lock).
class SortformerModels {
 public:
  // The streaming sizes the model was exported with, from its metadata.
  struct EmbeddedConfig {
    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    bool operator==(const EmbeddedConfig&) const = default;
  };
  struct MainModelOutput {
    // numSpeakers per row: cache rows, FIFO rows, then the chunk's.
    std::vector<float> predictions;
    // preEncoderDims per row; the caller keeps the first chunkLength rows.
    std::vector<float> chunkEmbeddings;
    std::int64_t chunkLength = 0;
  };

  // Allocates the six tensors for `config`'s sizes. Throws the memory
  // optimizer's DiarizerError, or SortformerError::configurationError for
  // unusable sizes.
  SortformerModels(const SortformerConfig& config, platform::ml::Model main, double compilationDuration);

  // Compiles the model source at `mainModelPath`, then loads it with the
  // given compute units (or recommendedComputeUnits). Runtime compile and
  // load errors pass on.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
  // The variant's bundle through the model hub (download, load, one purge
  // and retry), under `cacheDirectory` or the default models directory.
  // Throws SortformerError::modelLoadFailed for a configuration without a
  // variant; the hub's errors pass on.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                              std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});

  // All compute units, except CPU only (with a warning) for the large fp16
  // high-context models on machines with less than 8 GiB of memory.
  static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
  static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                            std::uint64_t physicalMemoryBytes);
  // CPU and Neural Engine when the environment has a variable "CI", else
  // all; low-precision GPU accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();

  // The five sizes from the creator-defined metadata, each a base-10
  // integer; none when any is missing or unreadable.
  std::optional<EmbeddedConfig> embeddedConfig() const;

  // One chunk: copies the three blocks into their tensors (cut to the tensor,
  // zeros after), stores the lengths, predicts and reads the outputs. Throws
  // SortformerError::inferenceFailed for missing outputs or lengths beyond
  // 32 bits; the runtime's prediction error passes on.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                               std::span<const float> spkcache, std::int64_t spkcacheLength,
                               std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;

  const platform::ml::Model& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }

 private:
  platform::ml::Model mainModel_;
  double compilationDuration_ = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::MultiArray chunkArray_;
  platform::ml::MultiArray chunkLengthArray_;
  platform::ml::MultiArray fifoArray_;
  platform::ml::MultiArray fifoLengthArray_;
  platform::ml::MultiArray spkcacheArray_;
  platform::ml::MultiArray spkcacheLengthArray_;
};

}  // namespace kestrelvox
