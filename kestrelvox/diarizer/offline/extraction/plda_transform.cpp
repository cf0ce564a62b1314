#include "kestrelvox/diarizer/offline/extraction/plda_transform.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

PLDATransform::PLDATransform(ml::Model pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

void PLDATransform::performWarmup() const {
  try {
    const ml::MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, static_cast<std::int64_t>(embeddingDimension)}, ml::DataType::float32);
    input.fill(0);
    model_.prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", input}}));
  } catch (const std::exception& error) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  if (embeddings.empty()) return {};
  for (const auto& embedding : embeddings) {
    if (embedding.size() != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(embedding.size()));
    }
  }
  performWarmup();
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  for (std::size_t start = 0; start < embeddings.size();) {
    checkCancellation(stop);
    const std::size_t end = std::min(embeddings.size(), start + maxBatchSize);
    for (auto& row : transformBatch(embeddings, start, end)) rows.push_back(std::move(row));
    start = end;
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
  if (embedding.size() != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  auto rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               std::size_t begin, std::size_t end) const {
  const std::size_t n = end - begin;
  if (n == 0) return {};
  if (n > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(n));
  }
  const ml::MultiArray input = memoryOptimizer_->createAlignedArray(
      {static_cast<std::int64_t>(n), static_cast<std::int64_t>(embeddingDimension)}, ml::DataType::float32);
  auto* data = input.dataAs<float>();
  const std::int64_t rowStride = input.strides().front();
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(embeddings[begin + i].begin(), embeddings[begin + i].end(), data + static_cast<std::int64_t>(i) * rowStride);
  }
  const ml::DictionaryFeatureProvider output =
      model_.prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", input}}));
  const ml::MultiArray rho = output.multiArray("rho");
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // The model's output is not trusted to hold what was asked for.
  const auto needed = static_cast<std::int64_t>(n * rhoDimension);
  if (rho.count() < needed) {
    throw OfflineDiarizationError::processingFailed("PldaRho output holds " + std::to_string(rho.count()) +
                                                    " values, expected " + std::to_string(needed));
  }
  const std::vector<double> values = rho.toDoubleVector();
  requireFiniteOutput(std::span(values).first(static_cast<std::size_t>(needed)), "PldaRho model output rho");
  std::vector<std::vector<double>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].assign(values.begin() + static_cast<std::ptrdiff_t>(i * rhoDimension),
                   values.begin() + static_cast<std::ptrdiff_t>((i + 1) * rhoDimension));
  }
  return rows;
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != rhoDimension || b.size() != a.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double d = std::sqrt(na) * std::sqrt(nb);
  return d <= 0 ? 0 : dot / d;
}

}  // namespace kestrelvox
