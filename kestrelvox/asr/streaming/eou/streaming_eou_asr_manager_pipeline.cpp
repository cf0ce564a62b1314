// StreamingEouAsrManager: the chunk loop, one chunk through the mel front
// end, the streaming encoder and the RNN-T decoder, the end-of-utterance
// debounce and latch, and finishing.
#include <algorithm>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/eou/streaming_eou_asr_manager.h"

namespace kestrelvox {

namespace ml = platform::ml;

void StreamingEouAsrManager::Notifications::deliver() const {
  if (partial) partial(text);
  if (eou) eou(text);
}

std::string StreamingEouAsrManager::process(const platform::audio::PCMBuffer& buffer) {
  appendAudio(buffer);
  processBufferedAudio();
  return {};
}

void StreamingEouAsrManager::processBufferedAudio() {
  std::lock_guard processing(processMutex_);
  runChunkLoop();
}

void StreamingEouAsrManager::runChunkLoop() {
  const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
  const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (audioBuffer_.size() < chunkSamples) return;
      chunkScratch_.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
    processChunk(chunkScratch_, shift);
  }
}

std::string StreamingEouAsrManager::finish() {
  std::lock_guard processing(processMutex_);
  runChunkLoop();
  // Each chunk decodes only its first shift of samples, so the rest of the
  // buffer is audio nobody has decoded yet: flush it in zero-padded chunks
  // until it is gone.
  const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
  const auto shift = static_cast<std::size_t>(chunkSize_.shiftSamples());
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (audioBuffer_.empty()) break;
      const std::size_t real = std::min(audioBuffer_.size(), chunkSamples);
      chunkScratch_.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(real));
    }
    chunkScratch_.resize(chunkSamples, 0.0f);
    processChunk(chunkScratch_, shift);
  }

  std::lock_guard lock(mutex_);
  if (!tokenizer_) return {};
  std::string text = transcript();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return text;
}

void StreamingEouAsrManager::processChunk(std::span<const float> chunk, std::size_t consume) {
  const ChunkInputs inputs = [&] {
    std::lock_guard lock(mutex_);
    return chunkInputs();
  }();
  ChunkOutcome outcome = runChunk(chunk, inputs);
  Notifications notifications;
  {
    std::lock_guard lock(mutex_);
    notifications = commit(outcome);
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(consume, audioBuffer_.size())));
  }
  notifications.deliver();
}

StreamingEouAsrManager::ChunkInputs StreamingEouAsrManager::chunkInputs() const {
  if (!streamingEncoder_ || !encoderState_ || !rnntDecoder_) throw ASRError::notInitialized();
  return {*streamingEncoder_, *encoderState_, rnntDecoder_};
}

StreamingEouAsrManager::ChunkOutcome StreamingEouAsrManager::runChunk(std::span<const float> chunk,
                                                                      const ChunkInputs& inputs) {
  // Every chunk's features are computed from its own samples alone; what
  // carries over between chunks is the encoder's pre-cache and caches.
  melProcessor_.computeFlat(chunk, 0.0f, melScratch_);
  const std::int64_t frames = melScratch_.numFrames;
  ml::MultiArray signal = ml::MultiArray::make({1, melBins, frames}, ml::DataType::float32);
  std::copy_n(melScratch_.mel.begin(), melBins * frames, signal.dataAs<float>());
  ml::MultiArray length = ml::MultiArray::make({1}, ml::DataType::int32);
  *length.dataAs<std::int32_t>() = static_cast<std::int32_t>(melScratch_.melLength);

  const EncoderState& state = inputs.state;
  const ml::DictionaryFeatureProvider encoded =
      inputs.encoder.prediction(ml::DictionaryFeatureProvider{{"audio_signal", signal},
                                                              {"audio_length", length},
                                                              {"pre_cache", state.preCache},
                                                              {"cache_last_channel", state.channel},
                                                              {"cache_last_time", state.time},
                                                              {"cache_last_channel_len", state.length}});

  ChunkOutcome outcome;
  outcome.state = state;
  const auto replace = [&](const char* name, ml::MultiArray& field) {
    if (ml::MultiArray next = encoded.multiArray(name)) field = std::move(next);
  };
  replace("new_pre_cache", outcome.state.preCache);
  replace("new_cache_last_channel", outcome.state.channel);
  replace("new_cache_last_time", outcome.state.time);
  replace("new_cache_last_channel_len", outcome.state.length);
  const ml::MultiArray output = encoded.multiArray("encoded_output");
  if (!output) throw ASRError::processingFailed("Missing encoder output");

  // Only the leading frames of each chunk are decoded; the decoder keeps its
  // state unless the whole call succeeds.
  outcome.decoded = inputs.decoder->decodeWithEOU(output, 0, 0, chunkSize_.validOutputLen());
  if (debugFeatures_) outcome.features.assign(melScratch_.mel.begin(), melScratch_.mel.begin() + melBins * frames);
  return outcome;
}

StreamingEouAsrManager::Notifications StreamingEouAsrManager::commit(ChunkOutcome& outcome) {
  encoderState_ = std::move(outcome.state);
  debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), outcome.features.begin(), outcome.features.end());

  const std::vector<int>& tokens = outcome.decoded.tokenIds;
  const std::vector<int>& tokenFrames = outcome.decoded.tokenFrames;
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), tokens.begin(), tokens.end());
  if (tokenizer_) {
    for (const int token : tokens) {
      const std::string* piece = tokenizer_->piece(token);
      accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(token) + ">");
    }
  }
  // processedChunks_ still counts the chunks before this one, so its first
  // decoded frame starts at processedChunks_ * shift.
  const std::int64_t frameMs = chunkSize_.frameDurationMs();
  for (const int frame : tokenFrames) {
    accumulatedTokenTimestampsMs_.push_back((processedChunks_ * chunkSize_.validOutputLen() + frame) * frameMs);
  }

  Notifications notifications;
  if (partialCallback_ && tokenizer_ && !tokens.empty()) {
    notifications.partial = partialCallback_;
    notifications.text = transcript();
  }
  totalSamplesProcessed_ += chunkSize_.shiftSamples();

  // A chunk with tokens cancels a pending end of utterance, even when the
  // decoder reported the token after them. A chunk without tokens keeps one
  // pending (or starts it when the decoder reported it) and confirms it once
  // the debounce's worth of audio has been processed since it started. The
  // confirmation latches until reset().
  const std::int64_t total = totalSamplesProcessed_;
  if (!tokens.empty()) {
    eouFirstDetectedAt_.reset();
  } else if (eouFirstDetectedAt_ || outcome.decoded.eouDetected) {
    const std::int64_t start = eouFirstDetectedAt_.value_or(total);
    eouFirstDetectedAt_ = start;
    if (!eouDetected_ && (total - start) * 1000 / sampleRate >= eouDebounceMs_) {
      eouDetected_ = true;
      const std::int64_t timeMs = total * 1000 / sampleRate;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(timeMs) +
                   "ms)");
      accumulatedEouTimestampsMs_.push_back(timeMs);
      if (eouCallback_ && tokenizer_) {
        notifications.eou = eouCallback_;
        notifications.text = transcript();
      }
    }
  }
  ++processedChunks_;
  return notifications;
}

}  // namespace kestrelvox
