#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"

#include <algorithm>
#include <utility>

#include "kestrelvox/asr/shared/model_length.h"
#include "kestrelvox/asr/streaming/streaming_asr_utils.h"
#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::ParakeetUnified;

struct StreamingUnifiedAsrManager::WindowJob {
  UnifiedStreamingWindower::WindowPlan plan;
  ml::Model encoder;
  UnifiedMelExtractor melFrontEnd;
  std::int64_t validCount = 0;
  std::uint64_t generation = 0;
};

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine))),
      windower_(config) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
  return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

ml::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

void StreamingUnifiedAsrManager::setMlConfiguration(const ml::ModelConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  mlConfiguration_ = configuration;
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& modelsRoot,
                                            const std::optional<ml::ModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
  if (configuration) setMlConfiguration(*configuration);
  const fs::path root = modelsRoot.value_or(defaultModelsDirectory());
  const fs::path folder = root / Repo::parakeetUnified.folderName();
  const std::optional<std::string> variant =
      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
  ModelHub::loadWithRecovery(Repo::parakeetUnified, root,
                             {names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                              names::decoderFile, names::jointDecisionFile, names::vocab},
                             variant, DownloadConfig::defaults(), progressHandler, [&] { loadModelsFrom(folder); });
}

void StreamingUnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard processing(processMutex_);
  logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
  ml::ModelConfiguration cpuOnly;
  cpuOnly.computeUnits = ml::ComputeUnits::cpuOnly;
  ml::ModelConfiguration encoderConfiguration = mlConfiguration();
  // Some int8 encoders cannot plan for the GPU; they get the CPU and Neural
  // Engine instead of everything.
  if (encoderPrecision_ == UnifiedEncoderPrecision::int8 && encoderConfiguration.computeUnits == ml::ComputeUnits::all) {
    encoderConfiguration = ml::ModelConfiguration{};
    encoderConfiguration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
  }

  const auto keep = [&](std::optional<ml::Model>& field, ml::Model model) {
    std::lock_guard lock(mutex_);
    field = std::move(model);
  };
  try {
    keep(encoder_, ml::Model::load(folder / names::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                                   encoderConfiguration));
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
  keep(decoder_, ml::Model::load(folder / names::decoderFile, cpuOnly));
  keep(jointDecision_, ml::Model::load(folder / names::jointDecisionFile, cpuOnly));
  auto tokenizer = std::make_shared<const Tokenizer>(folder / names::vocab);
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
  }
  std::optional<UnifiedRnntDecoder> rnnt;
  {
    std::lock_guard lock(mutex_);
    rnnt.emplace(*decoder_, *jointDecision_, config_);
  }
  UnifiedMelExtractor mel = UnifiedMelExtractor::make(config_.melFeatures, config_.windowSamples());
  {
    std::lock_guard lock(mutex_);
    rnntDecoder_ = std::move(rnnt);
    melFrontEnd_ = std::move(mel);
  }
  logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  std::vector<float> converted;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), converted.begin(), converted.end());
  if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::requireProcessingModels(bool needTokenizer) const {
  if (!melFrontEnd_ || !encoder_ || !decoder_ || !jointDecision_ || (needTokenizer && !tokenizer_)) {
    throw ASRError::notInitialized();
  }
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
  std::lock_guard processing(processMutex_);
  {
    std::lock_guard lock(mutex_);
    requireProcessingModels(false);
  }
  processStream(false);
  maybeRescoreSegment(false);
}

std::string StreamingUnifiedAsrManager::finish() {
  std::lock_guard processing(processMutex_);
  {
    std::lock_guard lock(mutex_);
    requireProcessingModels(true);
  }
  processStream(true);
  maybeRescoreSegment(true);
  std::lock_guard lock(mutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::processStream(bool isFinal) {
  while (processNextWindow(isFinal)) {
  }
}

bool StreamingUnifiedAsrManager::processNextWindow(bool isFinal) {
  std::optional<WindowJob> pending;
  {
    std::unique_lock lock(mutex_);
    if (!melFrontEnd_ || !encoder_) throw ASRError::notInitialized();
    const auto plan =
        windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal);
    if (!plan) return false;
    const std::int64_t localStart = plan->startSample - samplesGlobalStart_;
    const std::int64_t localEnd = plan->endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<std::int64_t>(samples_.size()) || localEnd < localStart ||
        localEnd - localStart > config_.windowSamples()) {
      throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    window_.assign(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window_.begin());
    pending.emplace(WindowJob{*plan, *encoder_, *melFrontEnd_, localEnd - localStart, generation_});
  }
  WindowJob& job = *pending;

  // The costly part runs without the state lock, so audio can be appended
  // (or the stream reset) meanwhile.
  const UnifiedMelExtractor::Features features = job.melFrontEnd.features(window_, job.validCount);
  const ml::DictionaryFeatureProvider outputs =
      job.encoder.prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
  const ml::MultiArray encoded = outputs.multiArray("encoder");
  const ml::MultiArray encodedLength = outputs.multiArray("encoder_length");
  if (!encoded || !encodedLength || encoded.shape().size() < 3 || encodedLength.count() < 1) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  const std::int64_t valid =
      std::clamp<std::int64_t>(modelGivenLength(encodedLength.value(0)), 0, encoded.shape()[2]);

  bool emitted = false;
  {
    std::lock_guard lock(mutex_);
    // A reset while the encoder ran started another stream: this window
    // belongs to the old one.
    if (job.generation != generation_) return false;
    const UnifiedStreamingWindower::WindowPlan& plan = job.plan;
    const std::int64_t decodeStart = windower_.decodedFrames - plan.startFrame;
    const std::int64_t decodeEnd = valid - plan.rightFrames;
    if (decodeStart >= 0 && decodeEnd > decodeStart) {
      windower_.decodedFrames = plan.startFrame + decodeEnd;
      if (rnntDecoder_) {
        const std::vector<UnifiedRnntDecoder::Emission> emissions =
            rnntDecoder_->decode(encoded, {decodeStart, decodeEnd}, plan.startFrame);
        emitted = !emissions.empty();
        if (tokenizer_) {
          const double frameSeconds =
              static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
          for (const UnifiedRnntDecoder::Emission& emission : emissions) {
            const std::string* piece = tokenizer_->piece(emission.token);
            if (!piece) continue;
            TokenTiming timing;
            timing.token = replaceWordBoundaryMarks(*piece);
            timing.tokenId = static_cast<int>(emission.token);
            timing.startTime = frameSeconds * static_cast<double>(emission.frame);
            timing.endTime = timing.startTime + frameSeconds;
            timing.confidence = emission.prob;
            queueToken(pendingTokenTimings_, timing);
            if (vocabularyBoosting_) {
              queueToken(vocabTimings_, timing);
            } else {
              transcriptCache_ += timing.token;
            }
          }
        }
      }
    }
    trimSamples();
  }
  if (emitted) notifyPartial();
  return true;
}

void StreamingUnifiedAsrManager::queueToken(std::vector<TokenTiming>& timings, const TokenTiming& timing) {
  // Two tokens of one frame share its time: the earlier one ends where the
  // later one starts.
  if (!timings.empty() && timing.startTime < timings.back().endTime) {
    timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
  }
  timings.push_back(timing);
}

void StreamingUnifiedAsrManager::trimSamples() {
  const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  if (keepFrom <= samplesGlobalStart_) return;
  const std::int64_t drop = keepFrom - samplesGlobalStart_;
  if (drop > static_cast<std::int64_t>(samples_.size())) return;
  samples_.erase(samples_.begin(), samples_.begin() + drop);
  samplesGlobalStart_ = keepFrom;
}

std::string StreamingUnifiedAsrManager::currentTranscript() const {
  if (!vocabularyBoosting_) return std::string(trimAscii(transcriptCache_, " \t"));
  std::string text = rescoredTranscript_;
  for (const TokenTiming& timing : vocabTimings_) text += timing.token;
  return std::string(trimAscii(text, " \t"));
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::notifyPartial() {
  PartialTranscriptCallback callback;
  std::string transcript;
  {
    std::lock_guard lock(mutex_);
    if (!partialCallback_) return;
    callback = partialCallback_;
    transcript = currentTranscript();
  }
  callback(transcript);
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingUnifiedAsrManager::resetStream() {
  ++generation_;
  samples_.clear();
  samplesGlobalStart_ = 0;
  windower_.consumedSamples = 0;
  windower_.decodedFrames = 0;
  windower_.finalFlushEmitted = false;
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
  rescoredTranscript_.clear();
  vocabTimings_.clear();
  vocabAudio_.clear();
  vocabAudioGlobalStart_ = 0;
}

void StreamingUnifiedAsrManager::reset() {
  // Only the state lock: a reset may land while a window waits in the
  // encoder, which then discards its result.
  std::lock_guard lock(mutex_);
  resetStream();
  if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
  try {
    reset();
  } catch (...) {
  }
  std::lock_guard processing(processMutex_);
  {
    std::lock_guard lock(mutex_);
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    melFrontEnd_.reset();
  }
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  std::lock_guard lock(mutex_);
  return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
  return buildWordTimings(consumeTokenTimings());
}

// ---- vocabulary boosting ----

void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config) {
  VocabularyBoostingSession session(vocabulary, ctcModels, config.value_or(VocabularyBoostingSession::itnDefaultConfig()));
  std::lock_guard processing(processMutex_);
  std::lock_guard lock(mutex_);
  vocabularyBoosting_.emplace(std::move(session));
  vocabAudio_.clear();
  vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
  rescoredTranscript_ += transcriptCache_;
  transcriptCache_.clear();
  logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
  if (timings.empty()) return std::nullopt;
  if (force) return timings.size();
  for (std::size_t i = timings.size(); i-- > 1;) {
    if (!timings[i].token.empty() && timings[i].token.front() == ' ') return i;
  }
  return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
  std::vector<TokenTiming> local;
  local.reserve(timings.size());
  for (const TokenTiming& timing : timings) {
    if (timing.startTime < segmentStartSeconds) continue;
    TokenTiming moved = timing;
    moved.startTime = timing.startTime - segmentStartSeconds;
    moved.endTime = std::max(0.0, timing.endTime - segmentStartSeconds);
    local.push_back(std::move(moved));
  }
  return local;
}

void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
  if (count <= 0) return;
  const auto dropped = std::min<std::size_t>(static_cast<std::size_t>(count), vocabAudio_.size());
  vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + static_cast<std::ptrdiff_t>(dropped));
  vocabAudioGlobalStart_ += static_cast<std::int64_t>(dropped);
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
  std::optional<VocabularyBoostingSession> session;
  std::string raw;
  std::vector<TokenTiming> local;
  std::vector<float> audio;
  std::size_t cut = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!vocabularyBoosting_) return;
    if (vocabTimings_.empty()) {
      const auto excess = static_cast<std::int64_t>(vocabAudio_.size()) - config_.windowSamples();
      dropVocabAudio(excess);
      return;
    }
    const auto segmentSamples =
        static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds);
    if (!force && static_cast<std::int64_t>(vocabAudio_.size()) < segmentSamples) return;
    const auto found = vocabSegmentCut(vocabTimings_, force);
    if (!found) return;
    cut = *found;
    const std::vector<TokenTiming> segment(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const TokenTiming& timing : segment) raw += timing.token;
    local = segmentLocalTimings(segment, static_cast<double>(vocabAudioGlobalStart_) /
                                             static_cast<double>(config_.sampleRate));
    if (local.size() == cut) {
      session = vocabularyBoosting_;
      audio = vocabAudio_;
    }
    generation = generation_;
  }

  // A segment with a token from before the kept audio passes through as it
  // was recognized.
  std::string replacement = raw;
  if (session) {
    if (const auto output = session->rescore(raw, local, audio)) {
      replacement.clear();
      if (!raw.empty() && raw.front() == ' ') replacement += ' ';
      replacement += output->text;
    }
  }

  {
    std::lock_guard lock(mutex_);
    // A reset during the rescoring emptied the queue this segment came from.
    if (generation != generation_) return;
    rescoredTranscript_ += replacement;
    vocabTimings_.erase(vocabTimings_.begin(),
                        vocabTimings_.begin() + static_cast<std::ptrdiff_t>(std::min(cut, vocabTimings_.size())));
    if (!vocabTimings_.empty()) {
      const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) *
                                                      static_cast<double>(config_.sampleRate));
      if (keepFrom > vocabAudioGlobalStart_) {
        dropVocabAudio(std::min<std::int64_t>(static_cast<std::int64_t>(vocabAudio_.size()),
                                              keepFrom - vocabAudioGlobalStart_));
      }
    } else {
      dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    }
  }
  if (replacement != raw) notifyPartial();
}

std::int64_t StreamingUnifiedAsrManager::vocabAudioGlobalStart() const {
  std::lock_guard lock(mutex_);
  return vocabAudioGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::vocabAudioCount() const {
  std::lock_guard lock(mutex_);
  return vocabAudio_.size();
}

std::size_t StreamingUnifiedAsrManager::queuedVocabTokens() const {
  std::lock_guard lock(mutex_);
  return vocabTimings_.size();
}

}  // namespace kestrelvox
