#include "kestrelvox/asr/streaming/unified/unified_asr_manager.h"

#include <algorithm>
#include <limits>

#include "kestrelvox/asr/shared/model_length.h"
#include "kestrelvox/asr/streaming/streaming_asr_utils.h"
#include "kestrelvox/asr/streaming/unified/unified_batch_geometry.h"
#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::ParakeetUnified;

namespace {

std::string textOf(const std::vector<WindowToken>& tokens, const Tokenizer& tokenizer) {
  std::vector<std::int64_t> ids;
  ids.reserve(tokens.size());
  for (const WindowToken& token : tokens) ids.push_back(token.token);
  return tokenizer.decode(ids);
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine))) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return "Parakeet Unified 0.6B (offline 15s batch)"; }

ml::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(ml::ModelConfiguration configuration) {
  std::lock_guard lock(mutex_);
  mlConfiguration_ = std::move(configuration);
}

ModelNames::NameSet UnifiedAsrManager::requiredFiles(UnifiedEncoderPrecision precision) {
  return {names::offlineEncoderFile(precision), names::decoderFile, names::jointDecisionFile, names::vocab};
}

std::string UnifiedAsrManager::hubVariant(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? "offline" : "offline-fp16";
}

ml::ModelConfiguration UnifiedAsrManager::encoderConfiguration(UnifiedEncoderPrecision precision,
                                                               const ml::ModelConfiguration& configuration) {
  if (precision == UnifiedEncoderPrecision::fp16 || configuration.computeUnits != ml::ComputeUnits::all) {
    return configuration;
  }
  ml::ModelConfiguration neuralEngine;
  neuralEngine.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
  return neuralEngine;
}

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& modelsRoot,
                                   const std::optional<ml::ModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  if (configuration) mlConfiguration_ = *configuration;
  const fs::path root = modelsRoot.value_or(defaultModelsDirectory());
  const fs::path folder = root / Repo::parakeetUnified.folderName();
  // The hub places the repository's folder under the directory it is given,
  // so it takes the models root; the load step reads the model folder.
  ModelHub::loadWithRecovery(Repo::parakeetUnified, root, requiredFiles(encoderPrecision_),
                             hubVariant(encoderPrecision_), DownloadConfig::defaults(), progressHandler,
                             [&] { loadFolder(folder); });
}

void UnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  loadFolder(folder);
}

void UnifiedAsrManager::loadFolder(const fs::path& folder) {
  logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
  const ml::ModelConfiguration cpuOnly = MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuOnly);
  const ml::ModelConfiguration encoderConfig = encoderConfiguration(encoderPrecision_, mlConfiguration_);
  try {
    encoder_ = ml::Model::load(folder / names::offlineEncoderFile(encoderPrecision_), encoderConfig);
  } catch (const std::exception& error) {
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8) {
      logger_.error(
          "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an execution "
          "plan on any compute unit even from an intact download \u2014 retry with encoderPrecision: .fp16"
          ". Underlying error: " +
          std::string(error.what()));
    }
    throw;
  }
  decoder_ = ml::Model::load(folder / names::decoderFile, cpuOnly);
  jointDecision_ = ml::Model::load(folder / names::jointDecisionFile, cpuOnly);
  tokenizer_ = std::make_shared<const Tokenizer>(folder / names::vocab);
  rnntDecoder_.emplace(*decoder_, *jointDecision_, config_);
  melFrontEnd_ = UnifiedMelExtractor::make(config_.melFeatures, unified_batch::bufferSamples(config_));
  logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config) {
  // Built before the lock: preparing a vocabulary runs the CTC tokenizer.
  VocabularyBoostingSession session(vocabulary, ctcModels,
                                    config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
  std::lock_guard lock(mutex_);
  vocabularyBoosting_ = std::move(session);
  logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

bool UnifiedAsrManager::hasVocabularyBoosting() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_.has_value();
}

std::vector<WindowToken> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples,
                                                             std::int64_t chunkStart, std::int64_t chunkEnd,
                                                             std::vector<float>& windowBuffer) {
  if (!melFrontEnd_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
  const std::int64_t valid = chunkEnd - chunkStart;
  std::fill(windowBuffer.begin(), windowBuffer.end(), 0.0f);
  std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, windowBuffer.begin());
  const UnifiedMelExtractor::Features features = melFrontEnd_->features(windowBuffer, valid);
  const ml::DictionaryFeatureProvider outputs =
      encoder_->prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
  if (!outputs.contains("encoder") || !outputs.contains("encoder_length")) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  const ml::MultiArray encoded = outputs.multiArray("encoder");
  const ml::MultiArray encodedLength = outputs.multiArray("encoder_length");
  if (encoded.shape().size() != 3 || encodedLength.count() < 1) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  // Every window starts from the blank and a zero state: no decoder state
  // crosses a seam, the merge joins the windows.
  rnntDecoder_->reset();
  const std::int64_t validFrames =
      std::clamp<std::int64_t>(modelGivenLength(encodedLength.value(0)), 0, encoded.shape()[2]);
  const auto emissions = rnntDecoder_->decode(encoded, {0, validFrames}, chunkStart / config_.frameSamples);
  std::vector<WindowToken> tokens;
  tokens.reserve(emissions.size());
  for (const auto& emission : emissions) tokens.push_back({emission.token, emission.frame, emission.prob, 0});
  return tokens;
}

std::vector<WindowToken> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples,
                                                          const Tokenizer& tokenizer) {
  const auto total = static_cast<std::int64_t>(samples.size());
  // Only the seam operations are used, and they read no audio, so the
  // processor is given no copy of the clip.
  ChunkProcessor processor;
  processor.totalSamples = total;
  processor.overlapSeconds = 2.0;
  processor.melContextSamples = 1280;
  processor.noMelWarmupPrefixFrames = 0;

  // Built once per clip: both are linear in the vocabulary.
  TokenVocabulary vocabulary;
  for (const auto& [id, piece] : tokenizer.vocabulary()) {
    if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
      vocabulary.emplace(static_cast<int>(id), piece);
    }
  }
  const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

  const std::int64_t window = unified_batch::windowSamples(config_);
  std::vector<float> windowBuffer(static_cast<std::size_t>(unified_batch::bufferSamples(config_)));
  std::vector<WindowToken> accumulated;
  for (const std::int64_t start : layout_.chunkStarts(total)) {
    const std::int64_t end = std::min(total, start + window);
    std::vector<WindowToken> tokens = transcribeWindow(samples, start, end, windowBuffer);
    if (accumulated.empty()) {
      accumulated = std::move(tokens);
    } else {
      accumulated = processor.mergeChunks(accumulated, tokens, spliceSafe, caseVariants);
    }
  }
  std::stable_sort(accumulated.begin(), accumulated.end(),
                   [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
  return processor.collapseSeamWordDuplicates(std::move(accumulated), vocabulary);
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<WindowToken>& tokens,
                                                         double secondsPerFrame,
                                                         const Tokenizer::Vocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
  std::vector<TokenTiming> timings;
  for (const WindowToken& token : tokens) {
    const auto piece = vocabulary.find(token.token);
    if (piece == vocabulary.end()) continue;
    const double start = secondsPerFrame * static_cast<double>(token.timestamp);
    if (!timings.empty() && timings.back().endTime > start) {
      timings.back().endTime = std::max(start, timings.back().startTime);
    }
    timings.push_back(
        {replaceWordBoundaryMarks(piece->second), static_cast<int>(token.token), start, start + secondsPerFrame, token.confidence});
  }
  if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
    timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
  }
  return timings;
}

std::vector<TokenTiming> UnifiedAsrManager::timingsOf(const std::vector<WindowToken>& merged,
                                                      std::int64_t sampleCount, const Tokenizer& tokenizer) const {
  const auto rate = static_cast<double>(config_.sampleRate);
  return tokenTimings(merged, static_cast<double>(config_.frameSamples) / rate, tokenizer.vocabulary(),
                      static_cast<double>(sampleCount) / rate);
}

std::string UnifiedAsrManager::rescoreIfConfigured(const std::string& text, const std::vector<TokenTiming>& timings,
                                                   const std::vector<float>& samples) const {
  if (!vocabularyBoosting_) return text;
  // The whole clip in one call: the rescorer weighs every term against all
  // of the audio, not window by window.
  const auto output = vocabularyBoosting_->rescore(text, timings, samples);
  return output ? output->text : text;
}

std::string UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples) {
  const std::shared_ptr<const Tokenizer> tokenizer = tokenizer_;
  if (!tokenizer) throw ASRError::notInitialized();
  const std::vector<WindowToken> merged = decodedTokens(samples, *tokenizer);
  const std::string text = textOf(merged, *tokenizer);
  if (!vocabularyBoosting_) return text;
  return rescoreIfConfigured(text, timingsOf(merged, static_cast<std::int64_t>(samples.size()), *tokenizer), samples);
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  return transcribeLocked(samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(
    const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<const Tokenizer> tokenizer = tokenizer_;
  if (!tokenizer) throw ASRError::notInitialized();
  const std::vector<WindowToken> merged = decodedTokens(samples, *tokenizer);
  std::vector<TokenTiming> timings = timingsOf(merged, static_cast<std::int64_t>(samples.size()), *tokenizer);
  std::string text = rescoreIfConfigured(textOf(merged, *tokenizer), timings, samples);
  return {std::move(text), std::move(timings)};
}

std::vector<float> UnifiedAsrManager::convert(const platform::audio::PCMBuffer& buffer) const {
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  return samples;
}

std::string UnifiedAsrManager::transcribe(const platform::audio::PCMBuffer& buffer) {
  const std::vector<float> samples = convert(buffer);
  return transcribe(samples);
}

void UnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  const std::vector<float> samples = convert(buffer);
  std::lock_guard lock(mutex_);
  bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

void UnifiedAsrManager::processBufferedAudio() {}

std::string UnifiedAsrManager::finish() {
  PartialTranscriptCallback callback;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Transcribed in place: a failure leaves the collected audio for a later
    // finish().
    text = transcribeLocked(bufferedSamples_);
    bufferedSamples_.clear();
    lastTranscript_ = text;
    callback = partialCallback_;
  }
  // Called without the lock, so the callback may read the transcript.
  if (callback) callback(text);
  return text;
}

void UnifiedAsrManager::reset() {
  std::lock_guard lock(mutex_);
  bufferedSamples_.clear();
  lastTranscript_.clear();
  if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
  try {
    reset();
  } catch (...) {
    // Releasing the models goes ahead whatever the reset met.
  }
  std::lock_guard lock(mutex_);
  encoder_.reset();
  decoder_.reset();
  jointDecision_.reset();
  rnntDecoder_.reset();
  melFrontEnd_.reset();
  tokenizer_.reset();
  logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

}  // namespace kestrelvox
