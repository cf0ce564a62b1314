// The blank-span rescue: loud stretches of the stream that decoded to
// nothing lexical are decoded a second time from a fresh state.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/shared/base/environment_values.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/dsp/vector_ops.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

// One encoder frame: 1280 samples, 80 ms at 16 kHz.
constexpr std::int64_t kRescueWindowSamples = 1280;
constexpr double kRescueFrameSeconds = 0.08;
constexpr std::size_t kRescuePreRollSamples = 3 * kRescueWindowSamples;
// 15 s: bounds the memory of an open span and the length of one rescue pass.
constexpr std::size_t kRescueSpanAudioCap = 240000;
constexpr std::int64_t kRescueClosingQuietWindows = 2;
constexpr std::int64_t kRescueMinLoudWindows = 2;
constexpr std::int64_t kRescueRangeFramesAfter = 5;
constexpr float kDefaultRescueRmsThreshold = 0.0025f;

float windowRms(const float* samples) {
  const float meanSquare = platform::dsp::sumOfSquares(samples, static_cast<std::size_t>(kRescueWindowSamples)) /
                           static_cast<float>(kRescueWindowSamples);
  return std::sqrt(meanSquare);
}

std::string spanSeconds(std::size_t samples) {
  return platform::sys::formatFixed(static_cast<double>(samples) / 16000.0, 2);
}

}  // namespace

// ---- settings ----

float StreamingNemotronMultilingualAsrManager::readRescueRmsThreshold() {
  // No range check: 0 or a negative value is how tracking is switched off.
  return environmentFloat("KESTRELVOX_RESCUE_RMS_THRESHOLD").value_or(kDefaultRescueRmsThreshold);
}

bool StreamingNemotronMultilingualAsrManager::readBlankRescueEnabled() {
  const char* value = std::getenv("KESTRELVOX_DISABLE_BLANK_RESCUE");
  if (value == nullptr) return true;
  const std::string lowered = lowercasedAscii(value);
  return lowered == "0" || lowered == "false" || lowered == "no";
}

float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() {
  static const float threshold = readRescueRmsThreshold();
  return threshold;
}

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
  static const bool enabled = readBlankRescueEnabled();
  return enabled;
}

bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) return true;
  }
  return false;
}

bool StreamingNemotronMultilingualAsrManager::rescueTrackingActive() const {
  return blankRescueEnabled() && rescueRmsThreshold() > 0 && !inBlankRescue_;
}

// ---- intake bookkeeping ----

std::exception_ptr StreamingNemotronMultilingualAsrManager::processTrackedChunk(
    std::span<const float> chunk, std::optional<std::vector<float>> next, const std::function<void()>& consume) {
  const bool tracking = rescueTrackingActive();
  const std::int64_t startFrame = rescueFrameCursor_;
  std::exception_ptr lateFailure = processChunk(chunk, std::move(next));
  // The chunk is decoded: it is consumed before the rescue may fail, so a
  // retry does not decode it twice.
  consume();
  publishTranscript();
  if (tracking) {
    rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size()) / kRescueWindowSamples;
    updateRescueSpans(chunk, startFrame);
    publishTranscript();
  }
  return lateFailure;
}

// ---- tracking ----

void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk,
                                                                std::int64_t chunkStartFrame) {
  const std::int64_t windows = static_cast<std::int64_t>(chunk.size()) / kRescueWindowSamples;
  const float threshold = rescueRmsThreshold();
  for (std::int64_t w = 0; w < windows; ++w) {
    const float* window = chunk.data() + w * kRescueWindowSamples;
    const std::int64_t frame = chunkStartFrame + w;
    const bool loud = windowRms(window) >= threshold;
    if (rescueSpanOpen_) {
      if (loud) {
        rescueSilentWindowRun_ = 0;
        rescueSpanLastSpeechFrame_ = frame;
        ++rescueSpanSpeechWindows_;
      } else {
        ++rescueSilentWindowRun_;
      }
    } else if (loud) {
      rescueSpanOpen_ = true;
      rescueSpanStartFrame_ = frame;
      rescueSpanLastSpeechFrame_ = frame;
      rescueSpanSpeechWindows_ = 1;
      rescueSilentWindowRun_ = 0;
      rescueSpanAudio_ = rescuePreRollTail_;
      rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescuePreRollTail_.size()) / kRescueWindowSamples;
      rescueSpanOverflowed_ = false;
    }
    if (rescueSpanOpen_) {
      if (!rescueSpanOverflowed_) {
        rescueSpanAudio_.insert(rescueSpanAudio_.end(), window, window + kRescueWindowSamples);
        if (rescueSpanAudio_.size() > kRescueSpanAudioCap) {
          rescueSpanOverflowed_ = true;
          rescueSpanAudio_.clear();
          rescueSpanAudio_.shrink_to_fit();
        }
      }
      if (rescueSilentWindowRun_ >= kRescueClosingQuietWindows) closeSpanAndMaybeRescue();
    } else {
      rescuePreRollTail_.insert(rescuePreRollTail_.end(), window, window + kRescueWindowSamples);
      if (rescuePreRollTail_.size() > kRescuePreRollSamples) {
        rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                 rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(kRescuePreRollSamples));
      }
    }
  }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
  std::vector<float> audio = std::move(rescueSpanAudio_);
  const std::int64_t start = rescueSpanStartFrame_;
  const std::int64_t last = rescueSpanLastSpeechFrame_;
  const std::int64_t loudWindows = rescueSpanSpeechWindows_;
  const std::int64_t preRoll = rescueSpanPreRollFrames_;
  const bool overflowed = rescueSpanOverflowed_;

  rescueSpanOpen_ = false;
  rescueSpanAudio_.clear();
  rescueSpanSpeechWindows_ = 0;
  rescueSilentWindowRun_ = 0;
  rescueSpanOverflowed_ = false;
  rescuePreRollTail_.clear();

  if (overflowed || loudWindows < kRescueMinLoudWindows) return;
  const double from = static_cast<double>(start - 1) * kRescueFrameSeconds;
  const double to = static_cast<double>(last + kRescueRangeFramesAfter) * kRescueFrameSeconds;
  for (const TokenTiming& timing : accumulatedTokenTimings_) {
    if (timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token)) return;
  }
  ++detectedBlankSpanCount_;
  rescueDecode(audio, start - preRoll, last + 1);
}

// ---- the rescue pass ----

void StreamingNemotronMultilingualAsrManager::rescueDecode(std::span<const float> span, std::int64_t spanStartFrame,
                                                           std::int64_t spanEndFrame) {
  const std::int64_t chunkSamples = config_.chunkSamples();
  if (!encoder_ || !tokenizer_ || chunkSamples < 1) return;

  // The stream's state, put back on every way out.
  const ml::MultiArray savedChannel = cacheChannel_, savedTime = cacheTime_, savedLen = cacheLen_,
                       savedMelCache = melCache_, savedH = hState_, savedC = cState_, savedPrefetchedMel = prefetchedMel_,
                       savedPrefetchedEncoded = prefetchedEncoded_, savedPrefetchedProj = prefetchedEncoderProj_,
                       savedPrefetchedChannel = prefetchedCacheChannel_, savedPrefetchedTime = prefetchedCacheTime_,
                       savedPrefetchedLen = prefetchedCacheLen_;
  const std::optional<ml::State> savedEncoderState = encoderState_;
  const std::int32_t savedLastToken = lastToken_;
  // A tag of the rescue pass is never inserted, so it must not become the
  // stream's detected language either.
  const std::optional<std::string> savedLanguage = firstDetectedLanguage_;
  const std::int64_t savedFrameBase = absoluteFrameBase_, savedChunkCount = chunkCount_,
                     savedProcessedChunks = processedChunks_, savedQuietChunks = vadConsecutiveLowChunks_;
  PartialCallback savedCallback = std::move(partialCallback_);
  partialCallback_ = nullptr;
  // The bias follows the live text: what the rescue pass emits out of time
  // order must not steer the live decoding after it.
  const std::optional<std::u32string> savedBiasState =
      vocabularyBias_ ? std::optional<std::u32string>(vocabularyBias_->matchState()) : std::nullopt;
  const std::size_t idCount = accumulatedTokenIds_.size();
  const std::size_t timingCount = accumulatedTokenTimings_.size();
  inBlankRescue_ = true;

  const auto restore = [&] {
    cacheChannel_ = savedChannel;
    cacheTime_ = savedTime;
    cacheLen_ = savedLen;
    encoderState_ = savedEncoderState;
    melCache_ = savedMelCache;
    hState_ = savedH;
    cState_ = savedC;
    lastToken_ = savedLastToken;
    prefetchedMel_ = savedPrefetchedMel;
    prefetchedEncoded_ = savedPrefetchedEncoded;
    prefetchedEncoderProj_ = savedPrefetchedProj;
    prefetchedCacheChannel_ = savedPrefetchedChannel;
    prefetchedCacheTime_ = savedPrefetchedTime;
    prefetchedCacheLen_ = savedPrefetchedLen;
    absoluteFrameBase_ = savedFrameBase;
    chunkCount_ = savedChunkCount;
    processedChunks_ = savedProcessedChunks;
    vadConsecutiveLowChunks_ = savedQuietChunks;
    partialCallback_ = savedCallback;
    firstDetectedLanguage_ = savedLanguage;
    if (vocabularyBias_ && savedBiasState) vocabularyBias_->restoreMatchState(*savedBiasState);
    inBlankRescue_ = false;
  };

  const double limit = static_cast<double>(spanEndFrame) * kRescueFrameSeconds;
  std::vector<std::int64_t> newIds;
  std::vector<TokenTiming> newTimings;
  try {
    resetStatesForRescue();
    applyForcedPrefixIfNeeded();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    absoluteFrameBase_ = std::max<std::int64_t>(spanStartFrame, 0);

    const std::size_t chunk = static_cast<std::size_t>(chunkSamples);
    const std::size_t padded = (span.size() + chunk - 1) / chunk * chunk + chunk;
    std::vector<float> audio(padded, 0.0f);
    std::copy(span.begin(), span.end(), audio.begin());
    for (std::size_t offset = 0; offset < padded; offset += chunk) {
      const std::exception_ptr lateFailure =
          processChunk(std::span<const float>(audio.data() + offset, chunk), std::nullopt);
      if (lateFailure) std::rethrow_exception(lateFailure);
    }

    for (std::size_t i = idCount; i < accumulatedTokenIds_.size(); ++i) {
      if (config_.langTagTokenIds.count(accumulatedTokenIds_[i]) == 0) newIds.push_back(accumulatedTokenIds_[i]);
    }
    for (std::size_t j = timingCount; j < accumulatedTokenTimings_.size(); ++j) {
      TokenTiming timing = accumulatedTokenTimings_[j];
      if (timing.startTime > limit) {
        timing.startTime = limit;
        timing.endTime = limit + kRescueFrameSeconds;
      }
      newTimings.push_back(std::move(timing));
    }
  } catch (...) {
    // Nothing of a failed pass stays behind, out of time order, at the end
    // of the lists.
    accumulatedTokenIds_.resize(idCount);
    accumulatedTokenTimings_.resize(timingCount);
    restore();
    throw;
  }
  accumulatedTokenIds_.resize(idCount);
  accumulatedTokenTimings_.resize(timingCount);

  const bool lexical = std::any_of(newIds.begin(), newIds.end(), [&](std::int64_t id) {
    const std::string* piece = tokenizer_->rawToken(id);
    return piece != nullptr && containsLexicalContent(*piece);
  });
  if (!lexical) {
    logger_.info("Blank-span rescue found no lexical content in a " + spanSeconds(span.size()) + "s span at frame " +
                 std::to_string(spanStartFrame));
    restore();
    return;
  }

  // Before the first existing timing that starts later; language tags that
  // stand before that token stay before the insertion.
  const double t0 = newTimings.empty() ? limit : newTimings.front().startTime;
  std::size_t j = 0;
  while (j < accumulatedTokenTimings_.size() && !(accumulatedTokenTimings_[j].startTime > t0)) ++j;
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < accumulatedTokenIds_.size()) {
    if (config_.langTagTokenIds.count(accumulatedTokenIds_[i]) == 0) {
      if (counted == j) break;
      ++counted;
    }
    ++i;
  }
  accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(i), newIds.begin(),
                              newIds.end());
  accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j),
                                  newTimings.begin(), newTimings.end());

  ++blankRescueCount_;
  logger_.info("Blank-span rescue recovered " + std::to_string(newIds.size()) + " token(s) from a " +
               spanSeconds(span.size()) + "s span at frame " + std::to_string(spanStartFrame));
  restore();
  if (partialCallback_) partialCallback_(tokenizer_->decode(accumulatedTokenIds_).text);
}

}  // namespace kestrelvox
