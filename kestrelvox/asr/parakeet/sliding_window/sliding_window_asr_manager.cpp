#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_manager.h"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <cstdio>
#include <utility>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

std::string_view sourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

std::string oneDecimal(double value) {
  char text[32];
  // Digits and a point only: whole and tenths printed apart, whatever the locale.
  const long long tenths = static_cast<long long>(value * 10.0 + (value >= 0 ? 0.5 : -0.5));
  std::snprintf(text, sizeof text, "%s%lld.%lld", tenths < 0 ? "-" : "", std::llabs(tenths) / 10, std::llabs(tenths) % 10);
  return text;
}

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

bool removeSuffix(std::string& text, const std::string& removed) {
  if (text == removed) {
    text.clear();
    return true;
  }
  const std::string tail = " " + removed;
  if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
    text.resize(text.size() - tail.size());
    return true;
  }
  return false;
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      chunkSamples_(SlidingWindowAsrConfig::samples(config_.chunkSeconds)),
      leftSamples_(SlidingWindowAsrConfig::samples(config_.leftContextSeconds)),
      rightSamples_(SlidingWindowAsrConfig::samples(config_.rightContextSeconds)),
      audioConverter_(AudioConverter::recognizerFormat()) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + formatDouble(config_.chunkSeconds) +
               "s left=" + formatDouble(config_.leftContextSeconds) + "s right=" +
               formatDouble(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  inputSequence_.finish();
  recognizerThread_.request_stop();
  if (recognizerThread_.joinable()) recognizerThread_.join();
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config) {
  VocabularyBoostingSession session(vocabulary, ctcModels, config);
  const std::size_t terms = session.vocabulary().terms.size();
  {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
               " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(mutex_);
    asrManager_ = manager;
  }
  manager->loadModels(std::move(models));
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadProgressHandler& progressHandler) {
  logger_.info("Loading ASR models...");
  const std::filesystem::path folder =
      AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
  loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt,
                             progressHandler));
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  config_.validateForStreaming();
  std::lock_guard lock(mutex_);
  if (!asrManager_) throw ASRError::notInitialized();
  if (recognizerThread_.joinable() && !inputSequence_.isFinished()) {
    throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
  }
  logger_.info("Starting sliding-window ASR engine for source: " + std::string(sourceName(source)) + "...");
  audioSource_ = source;
  decoderState_ = freshDecoderStateLocked();
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  // The input has a single consumer for its whole life: once a recognition
  // thread has taken it, a finished input cannot feed a new one.
  if (!recognitionStarted_) {
    recognitionStarted_ = true;
    recognizerThread_ = std::jthread([this](std::stop_token stop) { recognitionLoop(stop); });
    recognizerStop_ = recognizerThread_.get_stop_source();
  }
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(platform::audio::PCMBuffer buffer) { inputSequence_.yield(std::move(buffer)); }

AsyncStream<SlidingWindowTranscriptionUpdate> SlidingWindowAsrManager::transcriptionUpdates() {
  AsyncStream<SlidingWindowTranscriptionUpdate> stream;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(updates_->mutex);
    id = ++updates_->id;
    updates_->stream = stream;
  }
  // Only a stream still stored clears the slot, so an older stream ending
  // does not silence the newer one.
  stream.onTermination([slot = std::weak_ptr<UpdateSlot>(updates_), id] {
    if (const auto updates = slot.lock()) {
      std::lock_guard lock(updates->mutex);
      if (updates->id == id) updates->stream.reset();
    }
  });
  return stream;
}

void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  std::stop_callback wake(stop, [this] { inputSequence_.finish(); });
  while (true) {
    std::optional<platform::audio::PCMBuffer> buffer = inputSequence_.next();
    if (!buffer) break;
    std::vector<float> samples;
    try {
      // Buffers already in the target format are copied, others converted.
      samples = audioConverter_.resampleBuffer(*buffer);
    } catch (const std::exception& error) {
      if (stop.stop_requested()) return;
      const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error.what());
      logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
      attemptErrorRecovery(wrapped);
      continue;
    }
    appendSamplesAndProcess(std::move(samples), stop);
  }
  flushRemaining(stop);
  logger_.info("Recognition task completed");
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  while (bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()) >=
         nextWindowCenterStart_ + chunkSamples_ + rightSamples_) {
    const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const std::int64_t windowEnd = nextWindowCenterStart_ + chunkSamples_ + rightSamples_;
    const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
    const std::int64_t to = windowEnd - bufferStartIndex_;
    if (to <= from) break;
    const std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    const std::uint64_t generation = generation_;
    lock.unlock();
    processWindow(window, windowStart, false, stop);
    lock.lock();
    // A reset() meanwhile started the stream over; its position stands.
    if (generation != generation_) continue;
    nextWindowCenterStart_ += chunkSamples_;
    trimLocked();
  }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    const std::int64_t bufferEnd = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    if (nextWindowCenterStart_ >= bufferEnd) break;
    const std::int64_t chunkLength = std::min(bufferEnd - nextWindowCenterStart_, chunkSamples_);
    const std::int64_t windowStart = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const std::int64_t windowEnd = nextWindowCenterStart_ + chunkLength;
    const std::int64_t from = std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
    const std::int64_t to = windowEnd - bufferStartIndex_;
    if (to <= from || to > static_cast<std::int64_t>(sampleBuffer_.size())) break;
    const std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    const std::uint64_t generation = generation_;
    lock.unlock();
    processWindow(window, windowStart, windowEnd >= bufferEnd, stop);
    lock.lock();
    if (generation != generation_) continue;
    nextWindowCenterStart_ += chunkLength;
    trimLocked();
  }
}

void SlidingWindowAsrManager::trimLocked() {
  const std::int64_t trimTo = std::max<std::int64_t>(0, nextWindowCenterStart_ - leftSamples_);
  const std::int64_t drop = trimTo - bufferStartIndex_;
  if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

std::int64_t SlidingWindowAsrManager::receivedSamplesLocked() const {
  return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

void SlidingWindowAsrManager::processWindow(const std::vector<float>& window, std::int64_t windowStartSample,
                                            bool isLastChunk, const std::stop_token& stop) {
  const auto started = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  if (!asrManager_ || !decoderState_) return;
  const std::shared_ptr<AsrManager> manager = asrManager_;
  TdtDecoderState state = *decoderState_;
  const std::vector<int> previousTokens = accumulatedTokens_;
  const std::vector<int> previousTimestamps = accumulatedTokenTimestamps_;
  const std::uint64_t generation = generation_;
  lock.unlock();

  const int frameOffset = static_cast<int>(windowStartSample / samplesPerEncoderFrame);
  ChunkTranscription result;
  try {
    result = manager->transcribeChunk(window, state, previousTokens, std::span<const int>(previousTimestamps),
                                      frameOffset, isLastChunk, config_.language, stop);
  } catch (const std::exception& error) {
    if (isCancellation(std::current_exception()) || stop.stop_requested()) return;
    const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error.what());
    lock.lock();
    if (generation != generation_) return;
    const int count = ++failedWindowCount_;
    lastWindowError_ = wrapped;
    lock.unlock();
    logger_.error("Model processing error (window failure #" + std::to_string(count) + "): " + wrapped.what());
    attemptErrorRecovery(wrapped);
    return;
  }

  const std::vector<int> adjusted = applyGlobalFrameOffset(result.timestamps, windowStartSample);
  const std::vector<TokenTiming> timings = manager->createTokenTimings(result.tokens, adjusted, result.confidences, {});
  std::string text = manager->convertTokensToText(result.tokens);
  const float confidence =
      manager->calculateConfidence(static_cast<int>(result.tokens.size()), isBlank(text), result.confidences);

  lock.lock();
  // A window that straddles reset() belongs to the stream before it.
  if (generation != generation_) return;
  decoderState_ = std::move(state);
  const int dropped = result.droppedPreviousTokens;
  if (dropped > 0 && dropped < static_cast<int>(accumulatedTokens_.size())) {
    const std::vector<int> removed(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
    accumulatedTokens_.resize(accumulatedTokens_.size() - static_cast<std::size_t>(dropped));
    const std::size_t stampDrop = std::min<std::size_t>(static_cast<std::size_t>(dropped), accumulatedTokenTimestamps_.size());
    accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - stampDrop);
    const std::string removedText = manager->convertTokensToText(removed);
    if (!removedText.empty()) {
      if (!removeSuffix(volatileTranscript_, removedText)) removeSuffix(confirmedTranscript_, removedText);
    }
  }
  accumulatedTokens_.insert(accumulatedTokens_.end(), result.tokens.begin(), result.tokens.end());
  for (std::size_t i = 0; i < result.tokens.size(); ++i) {
    accumulatedTokenTimestamps_.push_back(i < adjusted.size() ? adjusted[i] : -1);
  }
  const int windowNumber = ++processedChunks_;
  const double receivedSeconds = static_cast<double>(receivedSamplesLocked()) / 16000.0;
  const bool shouldConfirm = receivedSeconds >= config_.minContextForConfirmation &&
                             static_cast<double>(confidence) >= config_.confirmationThreshold;
  const std::optional<VocabularyBoostingSession> session = vocabularyBoosting_;
  lock.unlock();
  logger_.debug("Window " + std::to_string(windowNumber) + ": '" + text + "' in " +
                formatDouble(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) + "s");

  std::optional<std::vector<std::string>> detectedTerms;
  std::optional<std::vector<std::string>> appliedTerms;
  if (session) {
    const std::vector<TokenTiming> windowTimings =
        manager->createTokenTimings(result.tokens, result.timestamps, result.confidences, {});
    const auto output = session->rescore(text, windowTimings, window);
    detectedTerms.emplace();
    if (output) {
      text = output->text;
      detectedTerms = output->detectedTerms;
      std::vector<std::string> applied;
      for (const auto& replacement : output->replacements) {
        if (replacement.shouldReplace && replacement.replacementWord) applied.push_back(*replacement.replacementWord);
      }
      if (!applied.empty()) appliedTerms = std::move(applied);
    }
  }

  lock.lock();
  if (generation != generation_) return;
  updateTranscriptionStateLocked(text, confidence, shouldConfirm, receivedSeconds);
  lock.unlock();
  SlidingWindowTranscriptionUpdate update{text,   shouldConfirm, confidence,    std::chrono::system_clock::now(),
                                          result.tokens, timings, detectedTerms, appliedTerms};
  std::lock_guard slot(updates_->mutex);
  if (updates_->stream) updates_->stream->yield(std::move(update));
}

void SlidingWindowAsrManager::updateTranscriptionStateLocked(const std::string& text, float confidence,
                                                             bool shouldConfirm, double receivedSeconds) {
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = appendingVolatile(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = text;
    logger_.debug("Confirmed window (confidence " + formatDouble(confidence) + ", " + oneDecimal(receivedSeconds) +
                  "s received): volatile '" + volatileTranscript_ + "'");
    return;
  }
  volatileTranscript_ = appendingVolatile(volatileTranscript_, text);
  const std::string reason = receivedSeconds >= config_.minContextForConfirmation
                                 ? std::string("low confidence")
                                 : "insufficient context (" + oneDecimal(receivedSeconds) + "s)";
  logger_.debug("Window not confirmed (confidence " + formatDouble(confidence) + "): " + reason);
}

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  inputSequence_.finish();
  {
    std::unique_lock lock(mutex_);
    if (recognizerThread_.joinable() && recognizerThread_.get_id() != std::this_thread::get_id()) {
      std::jthread thread = std::move(recognizerThread_);
      lock.unlock();
      thread.join();
    }
  }
  std::unique_lock lock(mutex_);
  if (processedChunks_ == 0 && lastWindowError_) {
    logger_.error("All " + std::to_string(failedWindowCount_) +
                  " window(s) failed to process; throwing last error instead of returning an empty transcript");
    throw *lastWindowError_;
  }
  if (failedWindowCount_ > 0) {
    logger_.warning(std::to_string(failedWindowCount_) +
                    " window(s) failed during streaming; transcript may be missing segments");
  }
  std::string text;
  if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
    const std::shared_ptr<AsrManager> manager = asrManager_;
    const std::vector<int> tokens = accumulatedTokens_;
    lock.unlock();
    text = manager->convertTokensToText(tokens);
  } else {
    text = appendingVolatile(confirmedTranscript_, volatileTranscript_);
    lock.unlock();
  }
  logger_.info("Final transcription: " + std::to_string(graphemeCount(text)) + " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  std::lock_guard lock(mutex_);
  ++generation_;
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  processedChunks_ = 0;
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  if (asrManager_) decoderState_ = freshDecoderStateLocked();
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  logger_.info("SlidingWindowAsrManager reset for source: " + std::string(sourceName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
  inputSequence_.finish();
  // finish() may move the thread out and startStreaming() assign it, both
  // under the lock; the stop goes through the source kept beside it, which
  // still reaches a thread that finish() is waiting for.
  std::stop_source stop;
  {
    std::lock_guard lock(mutex_);
    stop = recognizerStop_;
  }
  stop.request_stop();
  std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>> stream;
  {
    std::lock_guard slot(updates_->mutex);
    stream = updates_->stream;
  }
  if (stream) stream->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = std::move(asrManager_);
  }
  if (manager) manager->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  if (error.kind() == SlidingWindowAsrError::Kind::audioBufferProcessingFailed) {
    logger_.info("Recovering from audio buffer error");
    return;
  }
  logger_.info("Recovering from model processing error - resetting decoder state");
  std::lock_guard lock(mutex_);
  resetDecoderForRecoveryLocked();
}

void SlidingWindowAsrManager::resetDecoderForRecoveryLocked() {
  if (!asrManager_) return;
  try {
    decoderState_ = freshDecoderStateLocked();
  } catch (const std::bad_alloc&) {
    logger_.error("Could not allocate a fresh decoder state during error recovery");
    return;
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

TdtDecoderState SlidingWindowAsrManager::freshDecoderStateLocked() const {
  const auto models = asrManager_ ? asrManager_->asrModels() : std::nullopt;
  const int layers = models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
  return TdtDecoderState(layers);
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

std::optional<VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(std::optional<VocabularyBoostingSession> session) {
  std::lock_guard lock(mutex_);
  vocabularyBoosting_ = std::move(session);
}

int SlidingWindowAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

int SlidingWindowAsrManager::failedWindowCount() const {
  std::lock_guard lock(mutex_);
  return failedWindowCount_;
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames,
                                                                 std::int64_t windowStartSample) {
  const int offset = static_cast<int>(windowStartSample / samplesPerEncoderFrame);
  if (offset == 0) return frames;
  for (int& frame : frames) frame += offset;
  return frames;
}

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

}  // namespace kestrelvox
