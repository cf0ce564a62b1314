#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// Projects 256-value speaker embeddings into the 128-value PLDA space in
// which VBx clusters, at most 32 rows per model call, and carries the PLDA
// psi vector. Copies share the model and the memory optimizer.
class PLDATransform {
 public:
  static constexpr std::size_t embeddingDimension = 256;
  static constexpr std::size_t rhoDimension = 128;
  static constexpr std::size_t maxBatchSize = 32;

  PLDATransform(platform::ml::Model pldaRhoModel, std::vector<double> psi);

  const std::vector<double>& phiParameters() const { return psi_; }

  // One rho row per embedding, in order. Every embedding must hold 256
  // values (checked before any model call: invalidConfiguration). A stop is
  // checked before each batch (CancellationError); model and allocation
  // errors pass through; an output without "rho", or with fewer than
  // n x 128 values, is processingFailed.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

  // Cosine similarity of two rho vectors; 0 for a length other than 128, a
  // mismatch or a zero vector.
  static double score(const std::vector<double>& a, const std::vector<double>& b);

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                  std::size_t begin, std::size_t end) const;

  platform::ml::Model model_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
};

}  // namespace kestrelvox
