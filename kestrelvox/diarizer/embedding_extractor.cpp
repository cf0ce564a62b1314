#include "kestrelvox/diarizer/embedding_extractor.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "kestrelvox/shared/ml/diarizer_error.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// Repeats the first `filled` values of `row` until `length` are filled,
// doubling the filled prefix with each copy.
void repeatPrefix(float* row, std::size_t filled, std::size_t length) {
  if (filled == 0) return;
  while (filled < length) {
    const std::size_t count = std::min(length - filled, filled);
    platform::dsp::copy(row, row + filled, count);
    filled += count;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(ml::Model embeddingModel) : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  if (masks.empty()) return {};
  const std::size_t frames = masks.front().size();
  // The mask input is sized by the first mask: another length would be
  // written past it or leave stale frames behind.
  for (std::size_t i = 1; i < masks.size(); ++i) {
    if (masks[i].size() != frames) {
      throw DiarizerError::processingFailed("Mask " + std::to_string(i) + " has " + std::to_string(masks[i].size()) +
                                            " frames, the first mask " + std::to_string(frames));
    }
  }
  const auto frameCount = static_cast<std::int64_t>(frames);
  const ml::MultiArray waveform = memoryOptimizer_.createAlignedArray({3, windowLength}, ml::DataType::float32);
  const ml::MultiArray maskInput = memoryOptimizer_.createAlignedArray({3, frameCount}, ml::DataType::float32);
  fillWaveformBuffer(audio, waveform);

  // Frames the real (unrepeated) audio covers, rounded to the nearest one.
  const std::size_t coveredFrames =
      audio.size() >= static_cast<std::size_t>(windowLength)
          ? frames
          : std::min<std::size_t>(frames, (frames * audio.size() + windowLength / 2) / windowLength);

  float* maskRow = maskInput.dataAs<float>();
  const auto maskStorage = static_cast<std::size_t>(maskInput.storageCount());
  const ZeroCopyDiarizerFeatureProvider inputs({{"waveform", waveform}, {"mask", maskInput}});

  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  std::size_t unusable = 0;
  for (const std::vector<float>& mask : masks) {
    if (platform::dsp::sum(mask.data(), mask.size()) < minActivityThreshold) {
      embeddings.emplace_back(embeddingLength, 0.0f);
      continue;
    }
    platform::dsp::clear(maskRow, maskStorage);
    platform::dsp::copy(mask.data(), maskRow, coveredFrames);
    repeatPrefix(maskRow, coveredFrames, frames);

    prefetchToNeuralEngine(waveform);
    prefetchToNeuralEngine(maskInput);
    const ml::DictionaryFeatureProvider outputs = wespeakerModel_.prediction(inputs);
    const ml::MultiArray embedding = outputs.multiArray("embedding");
    std::optional<std::vector<float>> row = embedding ? extractEmbeddingOptimized(embedding, 0) : std::nullopt;
    if (!row) {
      ++unusable;
      row.emplace(embeddingLength, 0.0f);
    } else {
      // Dropped as unusable further on, a NaN embedding would make its
      // speaker vanish without a word.
      requireFiniteOutput(std::span<const float>(*row), "Embedding model output embedding",
                          DiarizerError::processingFailed);
    }
    embeddings.push_back(std::move(*row));
  }
  if (unusable > 0) {
    logger_.warning("Embedding model gave no usable \"embedding\" output (missing, or fewer than " +
                    std::to_string(embeddingLength) + " values per row) for " + std::to_string(unusable) + " of " +
                    std::to_string(masks.size()) + " masks; using zeros");
  }
  return embeddings;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, const ml::MultiArray& waveform) {
  memoryOptimizer_.optimizedCopy(audio, waveform, 0, false);
  if (audio.size() < static_cast<std::size_t>(windowLength)) {
    repeatPrefix(waveform.dataAs<float>(), audio.size(), static_cast<std::size_t>(windowLength));
  }
}

std::optional<std::vector<float>> EmbeddingExtractor::extractEmbeddingOptimized(const ml::MultiArray& from,
                                                                                std::int64_t speakerIndex) {
  const ml::Shape& shape = from.shape();
  const std::int64_t rows = shape.size() >= 2 ? shape.front() : 1;
  if (rows <= speakerIndex) return std::nullopt;
  const std::int64_t rowLength = from.count() / rows;
  if (rowLength < static_cast<std::int64_t>(embeddingLength)) return std::nullopt;

  std::vector<float> values(embeddingLength);
  const std::int64_t first = speakerIndex * rowLength;
  const bool contiguousRun = !shape.empty() && shape.back() >= static_cast<std::int64_t>(embeddingLength) &&
                             from.strides().back() == 1;
  if (from.dataType() == ml::DataType::float32 && contiguousRun) {
    platform::dsp::copy(from.dataAs<const float>() + from.offsetOfLinear(first), values.data(), embeddingLength);
  } else {
    for (std::size_t i = 0; i < embeddingLength; ++i) {
      values[i] = static_cast<float>(from.value(first + static_cast<std::int64_t>(i)));
    }
  }
  return values;
}

}  // namespace kestrelvox
