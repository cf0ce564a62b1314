#include "kestrelvox/asr/parakeet/asr_token_processing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/sequence_matcher.h"
#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox::asr_token_processing {
namespace {

int emissionDelayFrames() {
  const char* raw = std::getenv("TDT_EMISSION_DELAY_FRAMES");
  if (raw == nullptr) return 1;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 1;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 1;
  return value;
}

std::string displayPiece(int tokenId, const TokenVocabulary& vocabulary) {
  const auto found = vocabulary.find(tokenId);
  if (found == vocabulary.end()) return "token_" + std::to_string(tokenId);
  return replaceWordBoundaryMarks(found->second);
}

struct TimedToken {
  int id;
  int timestamp;  // -1 when the frame is unknown
};

std::vector<TimedToken> timed(std::span<const int> ids, std::optional<std::span<const int>> timestamps) {
  std::vector<TimedToken> result;
  result.reserve(ids.size());
  const bool withFrames = timestamps && timestamps->size() == ids.size();
  for (std::size_t i = 0; i < ids.size(); ++i) result.push_back({ids[i], withFrames ? (*timestamps)[i] : -1});
  return result;
}

}  // namespace

float calculateConfidence(int tokenCount, bool isEmpty, std::span<const float> tokenConfidences,
                          const AppLogger& logger) {
  if (isEmpty) return ASRConstants::minConfidence;
  if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
    logger.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float confidence : tokenConfidences) sum += confidence;
  const float mean = sum / static_cast<float>(tokenCount);
  // A NaN mean says nothing about the transcript; it must not read as full confidence.
  if (std::isnan(mean)) return ASRConstants::minConfidence;
  return std::max(ASRConstants::minConfidence, std::min(ASRConstants::maxConfidence, mean));
}

std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                            std::span<const float> confidences, std::span<const int> tokenDurations,
                                            const TokenVocabulary& vocabulary) {
  const std::size_t n = tokenIds.size();
  if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
  const bool durationsGiven = !tokenDurations.empty();
  const std::size_t k = durationsGiven ? std::min(n, tokenDurations.size()) : n;

  struct Entry {
    int tokenId;
    int timestamp;
    float confidence;
    int duration;
  };
  std::vector<Entry> entries;
  entries.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], durationsGiven ? tokenDurations[i] : 0});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

  const int delay = emissionDelayFrames();
  constexpr double frame = ASRConstants::secondsPerEncoderFrame;
  auto startOf = [&](int timestamp) {
    return static_cast<double>(std::max(0LL, static_cast<long long>(timestamp) - delay)) * frame;
  };

  std::vector<TokenTiming> timings;
  timings.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Entry& entry = entries[i];
    const double start = startOf(entry.timestamp);
    double end = 0;
    if (durationsGiven && entry.duration > 0) {
      end = start + std::max(frame, static_cast<double>(entry.duration) * frame);
    } else if (i + 1 < k) {
      end = std::max(startOf(entries[i + 1].timestamp), start + frame);
    } else {
      end = start + frame;
    }
    end = std::max(end, start + 0.001);
    timings.push_back(
        TokenTiming{displayPiece(entry.tokenId, vocabulary), entry.tokenId, start, end, entry.confidence});
  }
  return timings;
}

DeduplicatedTokens removeDuplicateTokenSequence(std::span<const int> previous, std::span<const int> current,
                                                int maxOverlap, std::optional<std::span<const int>> previousTimestamps,
                                                std::optional<std::span<const int>> currentTimestamps,
                                                int frameTolerance, int boundarySearchFrames, const AppLogger& logger) {
  int punctuationRemoved = 0;
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      ASRConstants::isPunctuationToken(current.front())) {
    current = current.subspan(1);
    if (currentTimestamps && !currentTimestamps->empty()) currentTimestamps = currentTimestamps->subspan(1);
    punctuationRemoved = 1;
  }

  const std::vector<TimedToken> left = timed(previous, previousTimestamps);
  const std::vector<TimedToken> right = timed(current, currentTimestamps);
  auto sameToken = [frameTolerance](const TimedToken& a, const TimedToken& b) {
    if (a.id != b.id) return false;
    if (a.timestamp < 0 || b.timestamp < 0) return true;
    return std::abs(static_cast<long long>(a.timestamp) - b.timestamp) <= frameTolerance;
  };
  auto tail = [&](int dropped) {
    return std::vector<int>(
        current.begin() + std::min<std::ptrdiff_t>(dropped, static_cast<std::ptrdiff_t>(current.size())),
        current.end());
  };

  if (const auto match = SequenceMatcher::findSuffixPrefixMatch(
          std::span<const TimedToken>(left), std::span<const TimedToken>(right), maxOverlap, sameToken)) {
    logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
    return {tail(match->length), match->length + punctuationRemoved};
  }

  const int maxSearchLength = std::min(static_cast<int>(previous.size()), 15);
  if (const auto match = SequenceMatcher::findBoundedSubstringMatch(std::span<const TimedToken>(left),
                                                                    std::span<const TimedToken>(right), maxSearchLength,
                                                                    boundarySearchFrames, sameToken)) {
    logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                 " at currStart=" + std::to_string(match->rightStartIndex) +
                 " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
    const int dropped = match->rightStartIndex + match->length;
    return {tail(dropped), dropped + punctuationRemoved};
  }

  return {std::vector<int>(current.begin(), current.end()), punctuationRemoved};
}

}  // namespace kestrelvox::asr_token_processing
