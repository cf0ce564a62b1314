// The chunk pipeline and the audio intake around it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_detail.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/asr/streaming/streaming_asr_utils.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/dsp/vector_ops.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;
using PipelineClock = std::chrono::steady_clock;

// One encoder frame is 1280 samples (80 ms at 16 kHz).
constexpr std::int64_t kSamplesPerEncoderFrame = 1280;
// Consumed chunks kept before the buffer is compacted.
constexpr std::int64_t kCompactAfterChunks = 16;

std::uint64_t nanosSince(PipelineClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(PipelineClock::now() - start).count());
}

// The gate's quiet test: an empty chunk is quiet, else RMS strictly below.
bool quietChunk(std::span<const float> samples, float threshold) {
  if (samples.empty()) return true;
  const float meanSquare = platform::dsp::sumOfSquares(samples.data(), samples.size()) /
                           static_cast<float>(samples.size());
  return std::sqrt(meanSquare) < threshold;
}

// Read at every chunk: "0", "false" and "no" in any case turn it off.
bool speculativeSwitchOn() {
  const char* value = std::getenv("KESTRELVOX_ENABLE_SMART_SPECULATIVE");
  if (value == nullptr) return true;
  const std::string lowered = lowercasedAscii(value);
  return lowered != "0" && lowered != "false" && lowered != "no";
}

// What the look-ahead of the next chunk captures on the recognizer, and
// what it gives back.
struct PrefetchRequest {
  std::optional<std::vector<float>> samples;
  bool encoderIsStateful = false;
  ml::MultiArray cacheChannel, cacheTime, cacheLen, melCache;
  std::optional<NemotronMelExtractor> melExtractor;
  std::int32_t promptId = 0;
  std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
  std::optional<ml::Model> encoder;
};
struct PrefetchResult {
  ml::MultiArray encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

std::optional<PrefetchResult> prefetchNextChunk(const PrefetchRequest& request) {
  if (std::getenv("KESTRELVOX_DISABLE_TRIPLE_STAGE") != nullptr) return std::nullopt;
  if (!request.samples || request.encoderIsStateful || !request.encoder) return std::nullopt;
  if (!request.cacheChannel || !request.cacheTime || !request.cacheLen || !request.melExtractor) return std::nullopt;
  const float threshold = StreamingNemotronMultilingualAsrManager::vadRmsThreshold();
  if (threshold > 0 && quietChunk(*request.samples, threshold)) return std::nullopt;

  const ml::MultiArray chunkMel = request.melExtractor->melSpectrogram(*request.samples);
  const ml::MultiArray mel = StreamingNemotronMultilingualAsrManager::prependMelCachePure(
      request.melCache, chunkMel, request.totalMelFrames, request.melFeatures, request.preEncodeCache);
  const auto melLength = static_cast<std::int32_t>(request.totalMelFrames);
  const ml::DictionaryFeatureProvider inputs{{"mel", mel},
                                             {"mel_length", int32Scalar(melLength)},
                                             {"cache_channel", request.cacheChannel},
                                             {"cache_time", request.cacheTime},
                                             {"cache_len", request.cacheLen},
                                             {"prompt_id", int32Scalar(request.promptId)}};
  // Fresh options: the recognizer's own back the outputs of its main-path
  // encoder calls, which this result must outlive.
  const ml::DictionaryFeatureProvider out = request.encoder->prediction(inputs, ml::PredictionOptions());
  PrefetchResult result{out.multiArray("encoded"),         out.multiArray("encoder_proj"),
                        out.multiArray("cache_channel_out"), out.multiArray("cache_time_out"),
                        out.multiArray("cache_len_out"),     {}};
  if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
  if (result.encoded.shape().size() < 3) return std::nullopt;
  result.newMelCache = StreamingNemotronMultilingualAsrManager::extractMelCachePure(chunkMel, request.melFeatures,
                                                                                   request.preEncodeCache);
  return result;
}

// The values of a stateful encoder's tensors, to put back when a chunk
// fails after the encoder advanced them.
std::vector<std::pair<std::string, ml::MultiArray>> snapshotState(const ml::State& state) {
  std::vector<std::pair<std::string, ml::MultiArray>> copies;
  for (const std::string& name : state.names()) copies.emplace_back(name, state.tensor(name).clone());
  return copies;
}

}  // namespace

struct StreamingNemotronMultilingualAsrManager::ChunkSnapshot {
  ml::MultiArray channel, time, length, melCache, prefetchedEncoded, prefetchedProj;
  std::size_t tokenCount = 0;
  std::size_t timingCount = 0;
  std::optional<std::string> language;
  // The encoder state before this chunk's encoder run, when it ran one.
  std::vector<std::pair<std::string, ml::MultiArray>> encoderState;
};

std::exception_ptr StreamingNemotronMultilingualAsrManager::processChunk(
    std::span<const float> chunk, std::optional<std::vector<float>> nextChunkSamples) {
  if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
      !tokenizer_) {
    throw ASRError::notInitialized();
  }
  DecoderState state{lastToken_, hState_, cState_};
  ++chunkCount_;
  if (gateQuietChunk(chunk)) return nullptr;

  // Everything a chunk that fails before its decoding completed must leave
  // as it found it: a retry of the chunk then neither repeats its tokens nor
  // adopts the encoder output of the chunk after it.
  ChunkSnapshot snapshot = snapshotForRetry();
  std::optional<PrefetchResult> prefetched;
  std::exception_ptr prefetchFailure;
  std::vector<std::int64_t> newTokens;
  std::int64_t frames = 0;
  try {
    const auto [encoded, encoderProj] = encodeChunk(chunk, snapshot);
    if (encoded.shape().size() < 3) {
      throw ASRError::processingFailed("Encoder output has fewer than three dimensions");
    }
    frames = encoded.shape()[2];
    // Rows beyond the projection's own would be read from outside it.
    if (encoderProj && (encoderProj.shape().size() != 3 || encoderProj.shape()[1] < frames)) {
      throw ASRError::processingFailed("Encoder projection does not cover the encoder frames");
    }

    // ---- look-ahead of the next chunk, beside the decoding ----
    PrefetchRequest request{std::move(nextChunkSamples),
                            static_cast<bool>(encoderState_),
                            cacheChannel_,
                            cacheTime_,
                            cacheLen_,
                            melCache_,
                            prefetchMelExtractor_,
                            currentPromptId_,
                            config_.totalMelFrames,
                            config_.melFeatures,
                            config_.preEncodeCache,
                            encoder_};
    // Joined on every way out of this block, before the result is read.
    std::jthread child;
    if (request.samples) {
      child = std::jthread([&request, &prefetched, &prefetchFailure] {
        try {
          prefetched = prefetchNextChunk(request);
        } catch (...) {
          prefetchFailure = std::current_exception();
        }
      });
    }

    // ---- decoding ----
    const PipelineClock::time_point start = PipelineClock::now();
    // The batch rows are 640 wide: a projection of another width is left to
    // the per-frame path rather than copied into a narrower row.
    const bool speculative = speculativeSwitchOn() && jointNoEncProjBatched_ && decoder_ && encoderProj &&
                             encoderProj.shape()[2] == multilingual_detail::kProjectionWidth;
    if (speculative) {
      runSpeculativeBlankDecodeV2(encoded, encoderProj, frames, state, newTokens);
    } else if (frames > 0) {
      decodePerFrame(encoded, encoderProj, frames, state, newTokens);
    }
    decNanos_ += nanosSince(start);
    if (child.joinable()) child.join();
  } catch (...) {
    rollBack(snapshot);
    throw;
  }

  // The chunk is decoded: from here on it counts as consumed.
  lastToken_ = state.token;
  hState_ = std::move(state.h);
  cState_ = std::move(state.c);
  if (!newTokens.empty() && partialCallback_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_).text);
  if (prefetched) {
    prefetchedEncoded_ = std::move(prefetched->encoded);
    prefetchedEncoderProj_ = std::move(prefetched->encoderProj);
    cacheChannel_ = std::move(prefetched->cacheChannel);
    cacheTime_ = std::move(prefetched->cacheTime);
    cacheLen_ = std::move(prefetched->cacheLen);
    melCache_ = std::move(prefetched->newMelCache);
  }
  absoluteFrameBase_ += frames;
  ++processedChunks_;
  return prefetchFailure;
}

bool StreamingNemotronMultilingualAsrManager::gateQuietChunk(std::span<const float> chunk) {
  const float threshold = vadRmsThreshold();
  if (threshold <= 0) return false;
  if (!quietChunk(chunk, threshold)) {
    vadConsecutiveLowChunks_ = 0;
    return false;
  }
  ++vadConsecutiveLowChunks_;
  if (vadConsecutiveLowChunks_ < vadHangoverChunks()) return false;
  ++vadSkipCount_;
  absoluteFrameBase_ += static_cast<std::int64_t>(chunk.size()) / kSamplesPerEncoderFrame;
  return true;
}

StreamingNemotronMultilingualAsrManager::ChunkSnapshot StreamingNemotronMultilingualAsrManager::snapshotForRetry()
    const {
  return ChunkSnapshot{cacheChannel_,
                       cacheTime_,
                       cacheLen_,
                       melCache_,
                       prefetchedEncoded_,
                       prefetchedEncoderProj_,
                       accumulatedTokenIds_.size(),
                       accumulatedTokenTimings_.size(),
                       firstDetectedLanguage_,
                       {}};
}

void StreamingNemotronMultilingualAsrManager::rollBack(const ChunkSnapshot& snapshot) {
  cacheChannel_ = snapshot.channel;
  cacheTime_ = snapshot.time;
  cacheLen_ = snapshot.length;
  melCache_ = snapshot.melCache;
  prefetchedEncoded_ = snapshot.prefetchedEncoded;
  prefetchedEncoderProj_ = snapshot.prefetchedProj;
  accumulatedTokenIds_.resize(snapshot.tokenCount);
  accumulatedTokenTimings_.resize(snapshot.timingCount);
  firstDetectedLanguage_ = snapshot.language;
  if (encoderState_) {
    for (const auto& [name, values] : snapshot.encoderState) encoderState_->tensor(name).copyValuesFrom(values);
  }
}

std::pair<ml::MultiArray, ml::MultiArray> StreamingNemotronMultilingualAsrManager::encodeChunk(
    std::span<const float> chunk, ChunkSnapshot& snapshot) {
  PipelineClock::time_point start = PipelineClock::now();
  if (prefetchedEncoded_) {
    std::pair<ml::MultiArray, ml::MultiArray> result{std::move(prefetchedEncoded_), std::move(prefetchedEncoderProj_)};
    prefetchedEncoded_ = {};
    prefetchedEncoderProj_ = {};
    prepNanos_ += nanosSince(start);
    return result;
  }
  const ml::MultiArray chunkMel = melExtractor_->melSpectrogram(chunk);
  prepNanos_ += nanosSince(start);
  start = PipelineClock::now();
  const ml::MultiArray mel = prependMelCache(chunkMel);
  const auto melLength = static_cast<std::int32_t>(config_.totalMelFrames);
  ml::DictionaryFeatureProvider inputs{{"mel", mel},
                                       {"mel_length", int32Scalar(melLength)},
                                       {"cache_len", cacheLen_},
                                       {"prompt_id", int32Scalar(currentPromptId_)}};
  const ml::PredictionOptions defaults;
  const ml::PredictionOptions& options = encoderPredictionOptions_ ? *encoderPredictionOptions_ : defaults;
  ml::DictionaryFeatureProvider out;
  if (encoderState_) {
    snapshot.encoderState = snapshotState(*encoderState_);
    out = encoder_->prediction(inputs, *encoderState_, options);
    if (ml::MultiArray length = out.multiArray("cache_len_out")) cacheLen_ = std::move(length);
  } else {
    inputs.set("cache_channel", cacheChannel_);
    inputs.set("cache_time", cacheTime_);
    out = encoder_->prediction(inputs, options);
    if (ml::MultiArray channel = out.multiArray("cache_channel_out")) cacheChannel_ = std::move(channel);
    if (ml::MultiArray time = out.multiArray("cache_time_out")) cacheTime_ = std::move(time);
    if (ml::MultiArray length = out.multiArray("cache_len_out")) cacheLen_ = std::move(length);
  }
  ml::MultiArray encoded = out.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  ml::MultiArray encoderProj = out.multiArray("encoder_proj");
  encNanos_ += nanosSince(start);
  melCache_ = extractMelCache(chunkMel);
  return {std::move(encoded), std::move(encoderProj)};
}

// ---- intake ----

void StreamingNemotronMultilingualAsrManager::requireIntakeModels() const {
  const bool decodePath = decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
  if (!melExtractor_ || !encoder_ || !decodePath) throw ASRError::notInitialized();
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  // Only the intake lock: a capture thread must not wait for a chunk.
  std::lock_guard intake(intakeMutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::PCMBuffer& buffer) {
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  requireIntakeModels();
  {
    std::lock_guard intake(intakeMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  }
  runPendingChunks();
  return "";
}

void StreamingNemotronMultilingualAsrManager::runPendingChunks(std::int64_t limit) {
  const std::int64_t chunkSamples = config_.chunkSamples();
  // The chunk and its look-ahead are copied out under the intake lock; the
  // decoding runs without it, so audio keeps arriving meanwhile.
  std::vector<float> chunk;
  while (limit >= chunkSamples) {
    std::optional<std::vector<float>> next;
    {
      std::lock_guard intake(intakeMutex_);
      const std::int64_t pending = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
      if (pending < chunkSamples) return;
      const auto begin = audioBuffer_.begin() + audioBufferOffset_;
      chunk.assign(begin, begin + chunkSamples);
      if (pending >= 2 * chunkSamples && limit >= 2 * chunkSamples) {
        next.emplace(begin + chunkSamples, begin + 2 * chunkSamples);
      }
    }
    const std::exception_ptr lateFailure = processTrackedChunk(chunk, std::move(next), [&] {
      std::lock_guard intake(intakeMutex_);
      audioBufferOffset_ += chunkSamples;
      if (audioBufferOffset_ > kCompactAfterChunks * chunkSamples) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
        audioBufferOffset_ = 0;
      }
    });
    limit -= chunkSamples;
    if (lateFailure) std::rethrow_exception(lateFailure);
  }
}

void StreamingNemotronMultilingualAsrManager::publishTranscript() {
  std::lock_guard intake(intakeMutex_);
  publishedTokenIds_ = accumulatedTokenIds_;
  publishedTokenizer_ = tokenizer_;
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
  std::lock_guard lock(mutex_);
  requireIntakeModels();
  if (!tokenizer_) throw ASRError::notInitialized();
  // Every complete chunk first (appendAudio() may have left several), then
  // the rest padded to one chunk: no buffered audio is dropped. What is
  // appended while this runs waits for the next call.
  const std::int64_t chunkSamples = config_.chunkSamples();
  std::int64_t pending = 0;
  {
    std::lock_guard intake(intakeMutex_);
    pending = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
  }
  runPendingChunks(pending);
  pending %= chunkSamples;
  if (pending > 0) {
    std::vector<float> chunk(static_cast<std::size_t>(chunkSamples), 0.0f);
    {
      std::lock_guard intake(intakeMutex_);
      const auto begin = audioBuffer_.begin() + audioBufferOffset_;
      std::copy(begin, begin + pending, chunk.begin());
    }
    const std::exception_ptr lateFailure = processTrackedChunk(chunk, std::nullopt, [&] {
      std::lock_guard intake(intakeMutex_);
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_ + pending);
      audioBufferOffset_ = 0;
    });
    if (lateFailure) std::rethrow_exception(lateFailure);
  }
  if (blankRescueEnabled() && rescueRmsThreshold() > 0 && rescueSpanOpen_) closeSpanAndMaybeRescue();

  NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
  lastFinishDetectedLanguage_ = firstDetectedLanguage_;
  lastFinishProcessedChunks_ = processedChunks_;
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  publishTranscript();
  resetVocabularyBiasMatchState();
  if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
  return std::move(decoded.text);
}

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  std::lock_guard lock(mutex_);
  std::string text = finish();
  return {std::move(text), lastFinishTokenTimings_};
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimings_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  if (trimmed.empty()) return text;
  const std::vector<std::string> characters = graphemeClusters(trimmed);
  std::string result = uppercased(characters.front());
  result.append(trimmed.substr(characters.front().size()));
  static const char* const terminals[] = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                          "\xE2\x80\xA6"};
  for (const char* terminal : terminals) {
    if (characters.back() == terminal) return result;
  }
  const bool ideographic = language && (language->starts_with("zh") || language->starts_with("ja"));
  result += ideographic ? "\xE3\x80\x82" : ".";
  return result;
}

}  // namespace kestrelvox
