#include "kestrelvox/asr/parakeet/asr_manager.h"

#include <algorithm>
#include <cstring>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_token_processing.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ml_array_cache.h"

namespace kestrelvox {

namespace ml = platform::ml;

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models) : config_(std::move(config)) {
  // Installed silently: worker clones are made for every long transcription,
  // and only an explicit load is worth a log line.
  if (models) installModels(std::move(*models));
  // The first window then finds its input arrays in the cache.
  sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, ml::DataType::float32},
                                {{1}, ml::DataType::int32},
                                {{2, 1, ASRConstants::decoderHiddenSize}, ml::DataType::float32}});
  // Opens the session so that progress reported before anybody subscribes is
  // not lost; the opening stream itself has no consumer.
  progressEmitter_.ensureSession().cancel();
}

AsrManager::AsrManager(CloneOf clone) : config_(clone.source.config_) {
  {
    std::lock_guard sourceLock(clone.source.mutex_);
    preprocessorModel_ = clone.source.preprocessorModel_;
    encoderModel_ = clone.source.encoderModel_;
    decoderModel_ = clone.source.decoderModel_;
    jointModel_ = clone.source.jointModel_;
    asrModels_ = clone.source.asrModels_;
    vocabulary_ = clone.source.vocabulary_;
  }
  progressEmitter_.ensureSession().cancel();
}

AsrManager::Snapshot AsrManager::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot snapshot{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, std::nullopt, vocabulary_};
  if (asrModels_) snapshot.version = asrModels_->version;
  return snapshot;
}

std::optional<ml::Model> AsrManager::preprocessorModel() const {
  std::lock_guard lock(mutex_);
  return preprocessorModel_;
}

std::optional<ml::Model> AsrManager::encoderModel() const {
  std::lock_guard lock(mutex_);
  return encoderModel_;
}

std::optional<ml::Model> AsrManager::decoderModel() const {
  std::lock_guard lock(mutex_);
  return decoderModel_;
}

std::optional<ml::Model> AsrManager::jointModel() const {
  std::lock_guard lock(mutex_);
  return jointModel_;
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  if (!asrModels_) return std::nullopt;
  AsrModels models = *asrModels_;
  if (vocabulary_) models.vocabulary = *vocabulary_;
  return models;
}

std::shared_ptr<const TokenVocabulary> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
  std::lock_guard lock(mutex_);
  if (!asrModels_) return std::nullopt;
  return asrModels_->version;
}

bool AsrManager::melChunkContext() const {
  if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
  std::lock_guard lock(mutex_);
  return !(asrModels_ && asrModels_->version == AsrModelVersion::v3);
}

bool AsrManager::isAvailableLocked() const {
  if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
  if (!asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m) return true;
  return encoderModel_.has_value();
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isAvailableLocked();
}

void AsrManager::loadModels(AsrModels models) {
  logger_.info("Loading AsrManager with provided models");
  installModels(std::move(models));
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::installModels(AsrModels models) {
  auto vocabulary = std::make_shared<const TokenVocabulary>(std::move(models.vocabulary));
  models.vocabulary.clear();
  auto record = std::make_shared<const AsrModels>(std::move(models));
  {
    std::lock_guard lock(mutex_);
    preprocessorModel_ = record->preprocessor;
    encoderModel_ = record->encoder;
    decoderModel_ = record->decoder;
    jointModel_ = record->joint;
    vocabulary_ = std::move(vocabulary);
    asrModels_ = std::move(record);
  }
}

std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
  {
    std::lock_guard lock(mutex_);
    if (!asrModels_) return nullptr;
  }
  // Not make_unique: the clone constructor is private.
  return std::unique_ptr<AsrManager>(new AsrManager(CloneOf{*this}));
}

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

void AsrManager::reset() { sharedMLArrayCache().clear(); }

void AsrManager::cleanup() {
  {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
  }
  sharedMLArrayCache().clear();
  logger_.info("AsrManager resources cleaned up");
}

std::string AsrManager::convertTokensToText(std::span<const int> tokenIds) const {
  if (tokenIds.empty()) return "";
  const std::shared_ptr<const TokenVocabulary> vocabulary = this->vocabulary();
  std::string joined;
  if (vocabulary) {
    for (int id : tokenIds) {
      if (auto found = vocabulary->find(id); found != vocabulary->end()) joined += found->second;
    }
  }
  return std::string(trimAscii(normalizedTimingToken(joined), " \t"));
}

std::string AsrManager::normalizedTimingToken(std::string_view piece) {
  return asr_token_processing::replaceWordBoundaryMarks(piece);
}

ml::MultiArray AsrManager::createScalarArray(int value, const ml::Shape& shape, ml::DataType dataType) {
  ml::MultiArray array = ml::MultiArray::make(shape, dataType);
  array.setValue(0, value);
  return array;
}

ml::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                   std::optional<int> actualLength,
                                                                   std::int64_t paddedLength) const {
  return makePreprocessorInput(
      static_cast<std::int64_t>(samples.size()),
      [samples](float* destination) { std::copy(samples.begin(), samples.end(), destination); }, actualLength,
      paddedLength);
}

ml::DictionaryFeatureProvider AsrManager::makePreprocessorInput(std::int64_t count, const SampleWriter& writeSamples,
                                                                std::optional<int> actualLength,
                                                                std::int64_t paddedLength) const {
  const std::int64_t inputLength = std::max(count, paddedLength);
  // Every element is written below, so the array need not be zeroed first.
  ml::MultiArray audio = sharedMLArrayCache().getArrayForOverwrite({1, inputLength}, ml::DataType::float32);
  try {
    const std::int64_t stride = audio.strides().back();
    auto* data = audio.dataAs<float>();
    if (stride == 1) {
      if (count > 0) writeSamples(data);
      // The padding must be silence whoever used the array last.
      std::fill(data + count, data + inputLength, 0.0f);
    } else {
      std::vector<float> samples(static_cast<std::size_t>(count));
      if (count > 0) writeSamples(samples.data());
      for (std::int64_t i = 0; i < inputLength; ++i)
        data[i * stride] = i < count ? samples[static_cast<std::size_t>(i)] : 0.0f;
    }
    const ml::MultiArray length =
        createScalarArray(actualLength.value_or(static_cast<int>(inputLength)), {1}, ml::DataType::int32);
    return ml::DictionaryFeatureProvider{{"audio_signal", ml::FeatureValue(audio)},
                                         {"audio_length", ml::FeatureValue(length)}};
  } catch (...) {
    sharedMLArrayCache().returnArrayForOverwrite(audio);
    throw;
  }
}

ml::MultiArray AsrManager::extractFeatureValue(const ml::FeatureProvider& provider, std::string_view key,
                                               const std::string& errorMessage) {
  const std::optional<ml::FeatureValue> value = provider.featureValue(key);
  ml::MultiArray array = value ? value->multiArrayValue() : ml::MultiArray();
  if (!array) throw ASRError::processingFailed(errorMessage);
  return array;
}

std::map<std::string, ml::MultiArray> AsrManager::extractFeatureValues(
    const ml::FeatureProvider& provider, std::span<const std::pair<std::string, std::string>> keys) {
  std::map<std::string, ml::MultiArray> arrays;
  for (const auto& [key, errorSuffix] : keys) {
    arrays.insert_or_assign(key, extractFeatureValue(provider, key, "Missing feature " + key + errorSuffix));
  }
  return arrays;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const {
  return asr_token_processing::calculateConfidence(tokenCount, isEmpty, tokenConfidences, logger_);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const int> tokenDurations) const {
  const std::shared_ptr<const TokenVocabulary> vocabulary = this->vocabulary();
  static const TokenVocabulary empty;
  return asr_token_processing::createTokenTimings(tokenIds, timestamps, confidences, tokenDurations,
                                                  vocabulary ? *vocabulary : empty);
}

}  // namespace kestrelvox
