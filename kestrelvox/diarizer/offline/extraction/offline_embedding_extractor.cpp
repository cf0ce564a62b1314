#include "kestrelvox/diarizer/offline/extraction/offline_embedding_extractor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include "kestrelvox/diarizer/offline/extraction/weight_interpolation.h"
#include "kestrelvox/diarizer/offline/segmentation/offline_segmentation_processor.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace ml = platform::ml;
using platform::sys::formatFixed;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kFbankInput = "audio";
constexpr const char* kFbankOutput = "fbank_features";
constexpr const char* kFeatureInput = "fbank_features";
constexpr const char* kWeightInput = "weights";
constexpr const char* kEmbeddingOutput = "embedding";

std::string joined(const ml::Shape& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
  return text;
}

// Rounds half away from zero; none for a value no 64-bit count holds.
std::optional<std::int64_t> roundedSamples(double value) {
  const double rounded = std::round(value);
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(rounded) || rounded >= limit || rounded < -limit) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

double milliseconds(SteadyClock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string perUnit(double total, double count, int digits) { return formatFixed(count > 0 ? total / count : 0.0, digits); }

}  // namespace

namespace WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength_(outputLength) {
  if (inputLength < 1 || outputLength < 1) {
    throw std::invalid_argument("InterpolationCoefficients: lengths must be at least 1");
  }
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
  const auto last = static_cast<float>(inputLength - 1);
  const auto size = static_cast<std::size_t>(outputLength);
  lowerIndices_.resize(size);
  upperIndices_.resize(size);
  lowerWeights_.resize(size);
  upperWeights_.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    float source = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (source > last) source = last;
    if (source <= 0) source = 0;
    const auto lower = static_cast<std::int64_t>(std::floor(source));
    const std::int64_t upper = std::min(lower + 1, inputLength - 1);
    const float fraction = source - static_cast<float>(lower);
    lowerIndices_[i] = lower;
    upperIndices_[i] = upper;
    lowerWeights_[i] = 1.0f - fraction;
    upperWeights_[i] = fraction;
    maxIndex_ = std::max(maxIndex_, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  if (input.empty()) return {};
  if (static_cast<std::int64_t>(input.size()) <= maxIndex_) {
    throw std::invalid_argument("InterpolationCoefficients: input of " + std::to_string(input.size()) +
                                " values for index " + std::to_string(maxIndex_));
  }
  std::vector<float> output(static_cast<std::size_t>(outputLength_));
  for (std::size_t i = 0; i < output.size(); ++i) {
    const float low = input[static_cast<std::size_t>(lowerIndices_[i])] * lowerWeights_[i];
    const float high = input[static_cast<std::size_t>(upperIndices_[i])] * upperWeights_[i];
    output[i] = low + high;
  }
  return output;
}

}  // namespace WeightInterpolation

std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<ml::MultiArrayConstraint>& constraint,
                                                            std::int64_t fallback) {
  if (!constraint || constraint->shape.empty()) return fallback;
  const ml::Shape& shape = constraint->shape;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

std::int64_t OfflineEmbeddingExtractor::dimensionHint(const std::optional<ml::MultiArrayConstraint>& constraint) {
  if (!constraint) return 0;
  const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
  if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
  return static_cast<std::int64_t>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

namespace {

std::int64_t fallbackAt(const ml::Shape& fallback, std::size_t i) {
  if (fallback.empty()) return 1;
  return i < fallback.size() ? fallback[i] : fallback.back();
}

ml::Shape atLeastOne(ml::Shape shape) {
  for (auto& v : shape) v = std::max<std::int64_t>(v, 1);
  return shape;
}

}  // namespace

ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const ml::Shape& values, const ml::Shape& fallback) {
  if (values.empty()) return atLeastOne(fallback);
  ml::Shape result = values;
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i] < 1) result[i] = std::max<std::int64_t>(fallbackAt(fallback, i), 1);
  }
  return result;
}

ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const std::optional<ml::MultiArrayConstraint>& constraint,
                                                    const ml::Shape& fallback) {
  if (!constraint) return atLeastOne(fallback);
  const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
  const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
  if (!ranges.empty()) {
    ml::Shape result;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      result.push_back(std::max<std::int64_t>(ranges[i].lower >= 1 ? ranges[i].lower : fallbackAt(fallback, i), 1));
    }
    return result;
  }
  return atLeastOne(fallback);
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ml::Model fbankModel, ml::Model embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  const auto fail = [this](const std::string& message) {
    logger_.error(message);
    return OfflineDiarizationError::processingFailed(message);
  };
  const ml::ModelDescription& fbank = fbankModel_.description();
  const ml::ModelDescription& embedding = embeddingModel_.description();

  const ml::FeatureDescription* audio = fbank.input(kFbankInput);
  if (audio == nullptr || !audio->multiArrayConstraint) {
    throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  const std::int64_t window = config_.samplesPerWindow();
  audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolveElementCount(audio->multiArrayConstraint, window), window));
  ml::Shape fallback(static_cast<std::size_t>(std::max<std::int64_t>(dimensionHint(audio->multiArrayConstraint), 3)), 1);
  fallback.back() = audioSampleCount_;
  fbankInputShape_ = sanitizedShape(audio->multiArrayConstraint, fallback);

  const ml::FeatureDescription* features = fbank.output(kFbankOutput);
  if (features == nullptr || features->type != ml::FeatureType::multiArray) {
    throw fail("FBANK model missing `fbank_features` multiarray output");
  }
  const ml::FeatureDescription* featureInput = embedding.input(kFeatureInput);
  if (featureInput == nullptr || featureInput->type != ml::FeatureType::multiArray) {
    throw fail("Embedding model missing `fbank_features` multiarray input");
  }
  const ml::FeatureDescription* weights = embedding.input(kWeightInput);
  if (weights == nullptr || !weights->multiArrayConstraint) throw fail("Embedding model missing `weights` multiarray input");
  weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(weights->multiArrayConstraint, 589));
  ml::Shape weightFallback(static_cast<std::size_t>(std::max<std::int64_t>(dimensionHint(weights->multiArrayConstraint), 2)),
                           1);
  weightFallback.back() = weightFrameCount_;
  weightInputShape_ = sanitizedShape(weights->multiArrayConstraint, weightFallback);
  modelBatchLimit_ = std::min<std::int64_t>(std::max<std::int64_t>(config_.embedding.batchSize, 1), 32);
  if (embedding.output(kEmbeddingOutput) == nullptr) throw fail("Embedding model missing `embedding` multiarray output");

  logger_.debug(std::string("Offline embedding configured with FBANK input ") + kFbankInput + "[" +
                joined(fbankInputShape_) + "] \u2192 " + kFbankOutput + "; embedding consumes " + kFeatureInput +
                " + " + kWeightInput + "[" + joined(weightInputShape_) + "] (frames=" +
                std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                ", output=" + kEmbeddingOutput);
}

ml::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, std::int64_t length) const {
  const ml::MultiArray array = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::float32);
  const std::int64_t count = std::min({array.count(), audioSampleCount_, length});
  if (count > 0) std::copy(chunk, chunk + count, array.dataAs<float>());
  return array;
}

ml::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  const ml::MultiArray array = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::DataType::float32);
  const std::int64_t count =
      std::min({array.count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
  if (count > 0) std::copy(weights.begin(), weights.begin() + count, array.dataAs<float>());
  return array;
}

std::vector<ml::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<ml::MultiArray>& audioArrays) const {
  if (audioArrays.empty()) return {};
  ml::BatchProvider batch;
  for (const ml::MultiArray& array : audioArrays) {
    batch.append(std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{{kFbankInput, array}}));
  }
  const std::vector<ml::DictionaryFeatureProvider> results = fbankModel_.predictions(batch);
  if (results.size() != audioArrays.size()) {
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  }
  std::vector<ml::MultiArray> features;
  features.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    ml::MultiArray array = results[i].multiArray(kFbankOutput);
    if (!array) {
      throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + kFbankOutput +
                                                      " output at batch index " + std::to_string(i));
    }
    requireFiniteOutput(array.toFloatVector(), std::string("FBANK model output ") + kFbankOutput);
    features.push_back(std::move(array));
  }
  return features;
}

ml::MultiArray OfflineEmbeddingExtractor::runFbankModel(const ml::MultiArray& audioArray) const {
  return runFbankBatch({audioArray}).front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const ml::MultiArray& weightsArray) const {
  const ml::DictionaryFeatureProvider output = embeddingModel_.prediction(
      ZeroCopyDiarizerFeatureProvider({{kFeatureInput, fbankFeatures}, {kWeightInput, weightsArray}}));
  const ml::MultiArray embedding = output.multiArray(kEmbeddingOutput);
  if (!embedding) {
    throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + kEmbeddingOutput +
                                                    " output");
  }
  std::vector<float> values = embedding.toFloatVector();
  requireFiniteOutput(values, std::string("Embedding model output ") + kEmbeddingOutput);
  return values;
}

float OfflineEmbeddingExtractor::maskCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float norm = std::sqrt(na) * std::sqrt(nb);
  return norm > 0 ? dot / norm : 0;
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
  const auto sr = static_cast<double>(config_.segmentation.sampleRate);
  const std::int64_t windowSamples = config_.samplesPerWindow();
  const auto emptySpan = [&] {
    return OfflineDiarizationError::processingFailed("embedSpan: empty span [" + formatDouble(startSeconds) + "s, " +
                                                     formatDouble(endSeconds) + "s)");
  };
  const auto start = roundedSamples(startSeconds * sr);
  const auto end = roundedSamples(endSeconds * sr);
  if (!start || !end) throw emptySpan();
  const std::int64_t from = std::max<std::int64_t>(*start, 0);
  const std::int64_t to = std::min(*end, audioSource.sampleCount());
  const std::int64_t length = to > from ? std::min(to - from, windowSamples) : 0;
  if (length < 1) throw emptySpan();
  std::vector<float> buffer(static_cast<std::size_t>(windowSamples), 0.0f);
  audioSource.copySamples(buffer.data(), from, length);
  const ml::MultiArray features = runFbankModel(prepareFbankInput(buffer.data(), length));
  const double share = static_cast<double>(length) / static_cast<double>(windowSamples) *
                       static_cast<double>(weightFrameCount_);
  const std::int64_t active = std::max<std::int64_t>(1, std::min<std::int64_t>(weightFrameCount_, std::llround(share)));
  std::vector<float> weights(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  std::fill(weights.begin(), weights.begin() + active, 1.0f);
  return runEmbeddingModel(features, prepareWeightsInput(weights));
}

// The working state of one extraction run.
struct OfflineEmbeddingExtractor::Loop {
  struct ChunkInfo {
    std::int64_t chunkIndex;
    double offset;
    double frameDuration;
    FlatMatrix<float> speakerWeights;
  };
  struct Pending {
    std::int64_t chunkIndex, speakerIndex, startFrame, endFrame;
    std::vector<float> frameWeights;
    double startTime, endTime;
  };
  struct Cached {
    std::vector<float> mask;
    std::vector<float> embedding;
  };

  const OfflineEmbeddingExtractor& extractor;
  const AudioSampleSource& source;
  std::int64_t windowSamples;
  double sampleRate;
  double windowSeconds;
  bool excludeOverlap;
  double minSegmentSeconds;
  std::optional<float> skipThreshold;
  std::int64_t totalSamples;
  std::size_t fbankBatchSize;
  std::size_t pldaBatchSize;

  std::vector<TimedEmbedding> result;
  std::vector<float> window;
  std::vector<ml::MultiArray> fbankInputs;
  std::vector<ChunkInfo> fbankInfos;
  std::vector<std::vector<float>> pldaEmbeddings;
  std::vector<Pending> pldaPending;
  std::map<std::int64_t, Cached> cache;
  SteadyClock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};
  std::int64_t windows = 0, fbankBatches = 0, pldaBatches = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0,
               emptyMasks = 0, reused = 0, emitted = 0;
  double activeFrames = 0;
  std::stop_token stop;

  Loop(const OfflineEmbeddingExtractor& owner, const AudioSampleSource& audio, std::stop_token token)
      : extractor(owner), source(audio), stop(std::move(token)) {
    const OfflineDiarizerConfig& config = extractor.config_;
    windowSamples = config.samplesPerWindow();
    sampleRate = static_cast<double>(config.segmentation.sampleRate);
    windowSeconds = config.segmentation.windowDurationSeconds;
    excludeOverlap = config.embedding.excludeOverlap;
    minSegmentSeconds = config.embedding.minSegmentDurationSeconds;
    skipThreshold = config.embedding.skipStrategy.threshold();
    totalSamples = source.sampleCount();
    fbankBatchSize = static_cast<std::size_t>(std::min<std::int64_t>(extractor.modelBatchLimit_, 32));
    pldaBatchSize = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit_, config.embedding.batchSize)));
    window.assign(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f);
    result.reserve(pldaBatchSize * 8);
    fbankInputs.reserve(fbankBatchSize);
    fbankInfos.reserve(fbankBatchSize);
    pldaEmbeddings.reserve(pldaBatchSize);
    pldaPending.reserve(pldaBatchSize);
  }

  void warmUp() {
    try {
      const ml::MultiArray features = extractor.runFbankModel(
          extractor.memoryOptimizer_->createAlignedArray(extractor.fbankInputShape_, ml::DataType::float32));
      extractor.runEmbeddingModel(
          features, extractor.prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(extractor.weightFrameCount_), 0.0f)));
    } catch (const std::exception& error) {
      extractor.logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
  }

  void take(SegmentationChunk chunk) {
    checkCancellation(stop);
    const std::size_t frames = chunk.speakerWeights.rows();
    if (frames == 0) return;
    const double offset = std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds
                                                                   : static_cast<double>(chunk.chunkIndex) * windowSeconds;
    const double frameDuration =
        chunk.frameDuration > 0 ? chunk.frameDuration : windowSeconds / static_cast<double>(frames);
    const std::optional<std::int64_t> rounded = roundedSamples(offset * sampleRate);
    std::int64_t start = rounded ? *rounded : (offset > 0 ? totalSamples : 0);
    start = std::max<std::int64_t>(0, std::min(totalSamples, start));
    const std::int64_t end = std::min(totalSamples, start + windowSamples);
    if (start >= end) return;
    std::fill(window.begin(), window.end(), 0.0f);
    source.copySamples(window.data(), start, windowSamples);
    fbankInputs.push_back(extractor.prepareFbankInput(window.data(), end - start));
    ++windows;
    fbankInfos.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
    if (fbankInputs.size() >= fbankBatchSize) runFbankBatch();
  }

  void runFbankBatch() {
    const auto started = SteadyClock::now();
    const std::vector<ml::MultiArray> features = extractor.runFbankBatch(fbankInputs);
    fbankTime += SteadyClock::now() - started;
    ++fbankBatches;
    for (std::size_t i = 0; i < fbankInfos.size(); ++i) processChunk(fbankInfos[i], features[i]);
    if (skipThreshold) cache.clear();
    fbankInputs.clear();
    fbankInfos.clear();
  }

  void processChunk(const ChunkInfo& info, const ml::MultiArray& features) {
    const std::size_t frames = info.speakerWeights.rows();
    const std::size_t speakers = info.speakerWeights.columns();
    if (frames * speakers < 1) return;
    const float minFrames = info.frameDuration > 0
                                ? std::max(1.0f, static_cast<float>(std::ceil(minSegmentSeconds / info.frameDuration)))
                                : 1.0f;
    std::vector<bool> overlapped(frames, false);
    if (excludeOverlap) {
      for (std::size_t f = 0; f < frames; ++f) {
        int active = 0;
        for (const float w : info.speakerWeights.row(f)) active += w > 0.001f ? 1 : 0;
        overlapped[f] = active >= 2;
      }
    }
    const std::string shapeKey = std::to_string(frames) + "_" + std::to_string(speakers);
    const ml::MultiArray rowMajor = extractor.memoryOptimizer_->getPooledBuffer(
        "offline_embedding_row_major_" + shapeKey,
        {static_cast<std::int64_t>(frames), static_cast<std::int64_t>(speakers)}, ml::DataType::float32);
    const ml::MultiArray transposed = extractor.memoryOptimizer_->getPooledBuffer(
        "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
        {static_cast<std::int64_t>(speakers), static_cast<std::int64_t>(frames)}, ml::DataType::float32);
    float* rows = rowMajor.dataAs<float>();
    float* columns = transposed.dataAs<float>();
    std::copy(info.speakerWeights.values().begin(), info.speakerWeights.values().end(), rows);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t s = 0; s < speakers; ++s) columns[s * frames + f] = rows[f * speakers + s];
    }
    maskEvaluations += static_cast<std::int64_t>(speakers);
    for (std::size_t s = 0; s < speakers; ++s) {
      auto started = SteadyClock::now();
      std::vector<float> full(columns + s * frames, columns + (s + 1) * frames);
      float fullSum = 0;
      for (const float v : full) fullSum += v;
      if (fullSum <= 0) {
        maskTime += SteadyClock::now() - started;
        ++emptyMasks;
        continue;
      }
      std::vector<float> clean = full;
      if (excludeOverlap) {
        for (std::size_t f = 0; f < frames; ++f) {
          if (overlapped[f]) clean[f] = 0;
        }
      }
      float cleanSum = 0;
      for (const float v : clean) cleanSum += v;
      if (cleanSum < 0.2f * static_cast<float>(frames)) {
        maskTime += SteadyClock::now() - started;
        ++emptyMasks;
        continue;
      }
      std::vector<float> mask;
      float active;
      if (cleanSum >= minFrames) {
        mask = std::move(clean);
        active = cleanSum;
      } else {
        ++fallbackMasks;
        mask = std::move(full);
        active = fullSum;
      }
      maskTime += SteadyClock::now() - started;
      if (active <= 0) {
        ++emptyMasks;
        continue;
      }
      started = SteadyClock::now();
      const auto n = static_cast<std::int64_t>(mask.size());
      const std::int64_t W = extractor.weightFrameCount_;
      std::vector<float> weights;
      if (n > 0 && W >= 1) {
        weights = n == W ? mask : WeightInterpolation::InterpolationCoefficients(n, W).interpolate(mask);
      }
      float weightSum = 0;
      for (const float v : weights) weightSum += v;
      resampleTime += SteadyClock::now() - started;
      if (weights.empty() || weightSum <= 0) {
        ++emptyMasks;
        continue;
      }
      std::vector<float> embedding;
      const auto key = static_cast<std::int64_t>(s);
      const auto cached = cache.find(key);
      if (skipThreshold && cached != cache.end() &&
          OfflineEmbeddingExtractor::maskCosineSimilarity(mask, cached->second.mask) >= *skipThreshold) {
        embedding = cached->second.embedding;
        ++reused;
      } else {
        started = SteadyClock::now();
        embedding = extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(weights));
        embeddingTime += SteadyClock::now() - started;
        if (skipThreshold) cache[key] = Cached{mask, embedding};
      }
      std::int64_t startFrame = 0, endFrame = 0;
      bool any = false;
      for (std::size_t f = 0; f < mask.size(); ++f) {
        if (mask[f] > 0.001f) {
          if (!any) startFrame = static_cast<std::int64_t>(f);
          endFrame = static_cast<std::int64_t>(f);
          any = true;
        }
      }
      pldaEmbeddings.push_back(std::move(embedding));
      pldaPending.push_back({info.chunkIndex, key, startFrame, endFrame, std::move(mask),
                             info.offset + info.frameDuration * static_cast<double>(startFrame),
                             info.offset + info.frameDuration * static_cast<double>(endFrame + 1)});
      ++validMasks;
      activeFrames += active;
      if (pldaEmbeddings.size() >= pldaBatchSize) runPldaBatch();
    }
  }

  void runPldaBatch() {
    const auto started = SteadyClock::now();
    std::vector<std::vector<double>> rho = extractor.pldaTransform_.transform(pldaEmbeddings, stop);
    pldaTime += SteadyClock::now() - started;
    ++pldaBatches;
    if (rho.size() != pldaPending.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pldaPending.size()) + ", got " +
                                                      std::to_string(rho.size()) + ")");
    }
    for (std::size_t i = 0; i < pldaPending.size(); ++i) {
      Pending& p = pldaPending[i];
      result.push_back({p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame, std::move(p.frameWeights), p.startTime,
                        p.endTime, std::move(pldaEmbeddings[i]), std::move(rho[i])});
    }
    emitted += static_cast<std::int64_t>(rho.size());
    pldaEmbeddings.clear();
    pldaPending.clear();
  }

  void finish() {
    if (!fbankInputs.empty()) runFbankBatch();
    if (!pldaEmbeddings.empty()) runPldaBatch();
    const AppLogger& logger = extractor.logger_;
    if (validMasks > 0) {
      logger.debug("Embedding masks generated: " + std::to_string(result.size()) + " (meanActiveFrames=" +
                   formatFixed(activeFrames / static_cast<double>(validMasks), 2) + ", fallbackMasks=" +
                   std::to_string(fallbackMasks) + ", emptyMasks=" + std::to_string(emptyMasks) + ")");
    } else {
      logger.debug("Embedding extractor produced no valid speaker masks");
    }
    if (windows > 0 || maskEvaluations > 0 || emitted > 0) {
      const double fbankMs = milliseconds(fbankTime), maskMs = milliseconds(maskTime),
                   resampleMs = milliseconds(resampleTime), embeddingMs = milliseconds(embeddingTime),
                   pldaMs = milliseconds(pldaTime);
      const auto valid = static_cast<double>(validMasks);
      std::string line = "Embedding timings: fbankTotal=" + formatFixed(fbankMs, 2) + "ms (perWindow=" +
                         perUnit(fbankMs, static_cast<double>(windows), 3) + "ms), maskPrepTotal=" +
                         formatFixed(maskMs, 2) + "ms (perEval=" + perUnit(maskMs, static_cast<double>(maskEvaluations), 3) +
                         "ms), resampleTotal=" + formatFixed(resampleMs, 2) + "ms (perValid=" +
                         perUnit(resampleMs, valid, 3) + "ms), embeddingTotal=" + formatFixed(embeddingMs, 2) +
                         "ms (perValid=" + perUnit(embeddingMs, valid, 3) + "ms), pldaTotal=" + formatFixed(pldaMs, 2) +
                         "ms (perValid=" + perUnit(pldaMs, valid, 3) + "ms), batches(fbank=" +
                         std::to_string(fbankBatches) + ", plda=" + std::to_string(pldaBatches) + ")";
      if (reused > 0) line += ", skipped=" + std::to_string(reused) + "/" + std::to_string(validMasks);
      logger.debug(line);
      static const AppLogger profilingLogger("OfflineEmbedding");
      emitProfileLog(line, profilingLogger);
    }
  }
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, const AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop) const {
  Loop loop(*this, audioSource, std::move(stop));
  loop.warmUp();
  AsyncStream<SegmentationChunk> stream = segmentationStream;
  while (std::optional<SegmentationChunk> chunk = stream.next()) loop.take(std::move(*chunk));
  loop.finish();
  return std::move(loop.result);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  AsyncStream<SegmentationChunk> stream;
  for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].rows() == 0) continue;
    stream.yield({i,
                  index < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[index]
                                                           : static_cast<double>(i) * config_.segmentation.windowDurationSeconds,
                  segmentation.frameDuration,
                  index < segmentation.logProbs.size() ? segmentation.logProbs[index] : FlatMatrix<float>(),
                  segmentation.speakerWeights[index]});
  }
  stream.finish();
  return extractEmbeddings(audioSource, stream, std::move(stop));
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation, std::move(stop));
}

}  // namespace kestrelvox
