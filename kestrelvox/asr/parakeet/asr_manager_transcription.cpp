#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_token_processing.h"
#include "kestrelvox/shared/base/text_format.h"

// Direct transcription of one window and the streaming window with its seam
// rules.
namespace kestrelvox {

namespace {

// Frames a new token may lie after the last kept committed token and still
// count as a repeat of it.
constexpr int kSeamAdvanceFrames = 5;
// How close (in frames) a repeat must lie to the committed token it repeats.
constexpr int kSeamMatchFrames = 25;
// The final window re-decodes from this many frames before its anchor.
constexpr int kFinalWindowLeadFrames = 5;
constexpr int kDuplicateMaxOverlap = 12;
constexpr int kDuplicateFrameTolerance = 25;

// Calls `visit(codePoint)` for every code point; malformed bytes read as U+FFFD.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    visit(c < 0 ? 0xFFFD : c);
  }
}

bool isPunctuationCodePoint(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

bool isAlphanumericCodePoint(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

bool containsNonPunctuation(std::string_view text) {
  bool found = false;
  forEachCodePoint(text, [&](UChar32 c) { found = found || !isPunctuationCodePoint(c); });
  return found;
}

std::vector<std::string> piecesOf(std::span<const int> tokens, const TokenVocabulary* vocabulary) {
  std::vector<std::string> pieces;
  pieces.reserve(tokens.size());
  for (int token : tokens) {
    if (vocabulary) {
      if (auto found = vocabulary->find(token); found != vocabulary->end()) {
        pieces.push_back(found->second);
        continue;
      }
    }
    pieces.emplace_back();
  }
  return pieces;
}

template <typename T>
void dropFront(std::vector<T>& values, std::size_t count) {
  values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(count, values.size())));
}

}  // namespace

std::string AsrManager::wordCore(std::span<const std::string> pieces) {
  std::string core;
  for (const std::string& piece : pieces) {
    forEachCodePoint(piece, [&](UChar32 c) {
      if (!isAlphanumericCodePoint(c)) return;
      const UChar32 lower = u_tolower(c);
      char buffer[U8_MAX_LENGTH];
      int32_t length = 0;
      UBool error = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, lower, error);
      if (!error) core.append(buffer, static_cast<std::size_t>(length));
    });
  }
  return core;
}

std::optional<int> AsrManager::trailingWordStartIndex(std::span<const std::string> pieces) {
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (ASRConstants::startsWord(pieces[i])) return i >= 1 ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
  }
  return std::nullopt;
}

bool AsrManager::isPunctuationPiece(std::string_view piece) {
  const std::string_view rest = trimAscii(ASRConstants::withoutWordBoundary(piece), " \t");
  return !rest.empty() && !containsNonPunctuation(rest);
}

std::vector<std::string> AsrManager::firstWordPieces(std::span<const std::string> pieces) {
  std::size_t start = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!ASRConstants::startsWord(pieces[i])) continue;
    const std::string_view rest = trimAscii(ASRConstants::withoutWordBoundary(pieces[i]), " \t");
    if (rest.empty() || containsNonPunctuation(rest)) {
      start = i;
      break;
    }
  }
  if (start == pieces.size()) return {};
  std::size_t end = start + 1;
  while (end < pieces.size() && !ASRConstants::startsWord(pieces[end]) && !isPunctuationPiece(pieces[end])) ++end;
  return {pieces.begin() + static_cast<std::ptrdiff_t>(start), pieces.begin() + static_cast<std::ptrdiff_t>(end)};
}

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
  const Snapshot models = snapshot();
  {
    std::lock_guard lock(mutex_);
    if (!isAvailableLocked()) throw ASRError::notInitialized();
  }
  const auto sampleCount = static_cast<std::int64_t>(samples.size());
  if (sampleCount < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
  const auto startTime = std::chrono::steady_clock::now();

  if (sampleCount > ASRConstants::maxModelSamples) return transcribeLongAudio(samples, startTime, language, stop);

  WindowInferenceOptions options;
  options.originalLength = frameAlignedLength(sampleCount, true);
  options.isLastChunk = true;
  options.language = language;
  options.paddedLength = ASRConstants::maxModelSamples;
  const WindowInferenceResult window = runPipeline(models, samples, decoderState, options, stop);
  const TdtHypothesis& hypothesis = window.hypothesis;

  ASRResult result;
  result.text = convertTokensToText(hypothesis.ySequence);
  result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                           hypothesis.tokenDurations);
  const bool isEmpty = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  result.confidence =
      calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), isEmpty, hypothesis.tokenConfidences);
  result.duration = static_cast<double>(sampleCount) / config_.sampleRate;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return result;
}

ChunkTranscription AsrManager::transcribeChunk(std::span<const float> chunkSamples, TdtDecoderState& decoderState,
                                               std::span<const int> previousTokens,
                                               std::optional<std::span<const int>> previousTokenTimestamps,
                                               int globalFrameOffset, bool isLastChunk,
                                               std::optional<Language> language, std::stop_token stop) {
  const auto sampleCount = static_cast<std::int64_t>(chunkSamples.size());
  // Anything past one window would be cut off by the fixed model input, and
  // its words silently lost.
  if (sampleCount > ASRConstants::maxModelSamples) {
    throw ASRError::processingFailed("A streaming window holds at most " +
                                     std::to_string(ASRConstants::maxModelSamples) + " samples; got " +
                                     std::to_string(sampleCount));
  }
  const Snapshot models = snapshot();
  const TokenVocabulary* vocabulary = models.vocabulary.get();

  const int length = frameAlignedLength(sampleCount, previousTokens.empty());
  const bool finalWindow = isLastChunk && previousTokenTimestamps && !previousTokens.empty();
  const std::span<const int> previousFrames = previousTokenTimestamps.value_or(std::span<const int>());

  std::optional<int> wordAnchorIndex;
  int anchorFrame = 0;
  std::vector<std::string> previousPieces;
  std::optional<int> cutoff;
  if (finalWindow) {
    bool anchored = false;
    if (previousFrames.size() == previousTokens.size()) {
      previousPieces = piecesOf(previousTokens, vocabulary);
      if (const std::optional<int> start = trailingWordStartIndex(previousPieces)) {
        anchored = true;
        anchorFrame = previousFrames[static_cast<std::size_t>(*start)];
        // A trailing word that starts before this window's audio cannot be
        // heard again here: replacing it would lose it, so it only takes
        // part in the ordinary de-duplication.
        if (anchorFrame >= globalFrameOffset) wordAnchorIndex = start;
      }
    }
    if (!anchored && !previousFrames.empty()) {
      anchorFrame = *std::max_element(previousFrames.begin(), previousFrames.end());
    }
    try {
      decoderState = TdtDecoderState::make(decoderLayerCount());
    } catch (const std::exception& error) {
      throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
    cutoff = std::max(0, anchorFrame - globalFrameOffset - kFinalWindowLeadFrames);
  }

  WindowInferenceOptions options;
  options.originalLength = length;
  options.isLastChunk = isLastChunk;
  options.language = language;
  options.paddedLength = ASRConstants::maxModelSamples;
  if (cutoff) {
    // The seam rules need nothing at or before the cutoff; the decoder keeps
    // a token that lies exactly on the frame it is given.
    options.emitTokensAfterGlobalFrame = *cutoff + 1;
    options.initialTimeIndexOverride = 0;
  }
  WindowInferenceResult window = runPipeline(models, chunkSamples, decoderState, options, stop);

  ChunkTranscription result;
  result.tokens = std::move(window.hypothesis.ySequence);
  result.timestamps = std::move(window.hypothesis.timestamps);
  result.confidences = std::move(window.hypothesis.tokenConfidences);
  result.encoderSequenceLength = window.encoderSequenceLength;

  auto globalFrames = [&] {
    std::vector<int> frames(result.timestamps);
    for (int& frame : frames) frame += globalFrameOffset;
    return frames;
  };

  std::span<const int> dedupPrevious = previousTokens;
  std::optional<std::span<const int>> dedupPreviousFrames = previousTokenTimestamps;

  if (wordAnchorIndex) {
    const auto i = static_cast<std::size_t>(*wordAnchorIndex);
    if (i >= 1 && i < previousTokens.size() && previousFrames.size() == previousTokens.size() &&
        result.timestamps.size() == result.tokens.size()) {
      const std::vector<int> newGlobal = globalFrames();
      const std::vector<std::string> newPieces = piecesOf(result.tokens, vocabulary);
      const int lastCommitted = previousFrames.back();
      const bool advanced = !newGlobal.empty() &&
                            *std::max_element(newGlobal.begin(), newGlobal.end()) > lastCommitted + kSeamAdvanceFrames;

      const std::string trailingCore = wordCore(std::span<const std::string>(previousPieces).subspan(i));
      const std::string newCore = wordCore(firstWordPieces(newPieces));
      std::size_t kept = previousTokens.size();
      if ((trailingCore.empty() || trailingCore != newCore) && advanced) {
        kept = i;
        result.droppedPreviousTokens = static_cast<int>(previousTokens.size() - i);
      }

      const int lastKeptFrame = kept > 0 ? previousFrames[kept - 1] : -1;
      std::size_t droppedNew = 0;
      for (; droppedNew < result.tokens.size(); ++droppedNew) {
        const int token = result.tokens[droppedNew];
        const int frame = newGlobal[droppedNew];
        if ((ASRConstants::isPunctuationToken(token) || isPunctuationPiece(newPieces[droppedNew])) &&
            frame <= anchorFrame) {
          continue;
        }
        if (frame > lastKeptFrame + kSeamAdvanceFrames) break;
        bool repeatsKept = false;
        for (std::size_t j = 0; j < kept && !repeatsKept; ++j) {
          repeatsKept = previousTokens[j] == token && std::abs(previousFrames[j] - frame) <= kSeamMatchFrames;
        }
        if (!repeatsKept) break;
      }
      dropFront(result.tokens, droppedNew);
      dropFront(result.timestamps, droppedNew);
      dropFront(result.confidences, droppedNew);
      if (result.droppedPreviousTokens > 0 || droppedNew > 0) {
        logger_.debug("Final-window seam: dropped " + std::to_string(result.droppedPreviousTokens) +
                      " trailing previous token(s), " + std::to_string(droppedNew) + " leading current token(s)");
      }
    }
    dedupPrevious = previousTokens.first(i);
    dedupPreviousFrames = previousFrames.first(i);
  }

  if (dedupPrevious.empty() || result.tokens.empty()) return result;
  std::optional<std::vector<int>> currentFrames;
  if (dedupPreviousFrames) currentFrames = globalFrames();
  const asr_token_processing::DeduplicatedTokens deduplicated = asr_token_processing::removeDuplicateTokenSequence(
      dedupPrevious, result.tokens, kDuplicateMaxOverlap, dedupPreviousFrames,
      currentFrames ? std::optional<std::span<const int>>(*currentFrames) : std::nullopt, kDuplicateFrameTolerance,
      config_.tdtConfig.boundarySearchFrames, logger_);
  if (deduplicated.removedCount >= 1) {
    const auto removed = static_cast<std::size_t>(deduplicated.removedCount);
    dropFront(result.timestamps, removed);
    dropFront(result.confidences, removed);
  }
  result.tokens = deduplicated.deduped;
  return result;
}

}  // namespace kestrelvox
