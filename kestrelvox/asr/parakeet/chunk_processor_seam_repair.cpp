#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/sys/number_text.h"

// Speech that fell into a pause of the joined transcript (typically at a
// seam, where both windows saw it only at their edge) is decoded again in a
// window of its own.
namespace kestrelvox {

namespace {

using chunk_samples::kFrame;
using chunk_samples::kHopMargin;
constexpr double kRequiredSpeechSeconds = 0.5;
constexpr int kRepairLimit = 32;
constexpr int kPasses = 3;
constexpr std::int64_t kAnchorFrames = 6;
constexpr double kThresholdPercentile = 0.75;
constexpr double kThresholdFactor = 0.3;
constexpr float kThresholdFloor = 0.0005f;
constexpr float kThresholdCeiling = 0.008f;
// Frames read per block by the whole-recording scans.
constexpr std::int64_t kScanBlockFrames = 64;
// No gap is longer than this; keeps the frame count of a huge setting an
// exact, convertible number.
constexpr double kMaxGapFrames = 1e12;
constexpr double kDefaultMinGapSeconds = 1.5;

// Calls `visit(sumOfSquares)` for every whole frame of [from, to), reading a
// block of frames at a time into `block`.
template <typename Visit>
void forEachFrame(const AudioSampleSource& source, std::vector<float>& block, std::int64_t from, std::int64_t to,
                  Visit&& visit) {
  for (std::int64_t p = from; p + kFrame <= to;) {
    const std::int64_t frames = std::min(kScanBlockFrames, (to - p) / kFrame);
    const std::int64_t count = frames * kFrame;
    std::fill_n(block.begin(), count, 0.0f);
    source.copySamples(block.data(), p, count);
    for (std::int64_t f = 0; f < frames; ++f) {
      double sum = 0;
      for (std::int64_t k = f * kFrame; k < (f + 1) * kFrame; ++k) sum += static_cast<double>(block[k]) * block[k];
      visit(sum);
    }
    p += count;
  }
}

std::string lowerCased(const std::string& piece) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(piece);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isPunctuationOnly(const TokenVocabulary& vocabulary, std::int64_t token) {
  const std::string* piece = pieceOf(vocabulary, token);
  return piece && !piece->empty() && ChunkProcessor::isSpliceSafePiece(*piece);
}

struct Anchor {
  std::int64_t token = 0;
  std::int64_t timestamp = 0;
};

bool repeatsAnchor(const WindowToken& token, const Anchor& anchor, const TokenVocabulary& vocabulary) {
  if (std::llabs(token.timestamp - anchor.timestamp) > kAnchorFrames) return false;
  if (token.token == anchor.token) return true;
  const std::string* a = pieceOf(vocabulary, token.token);
  const std::string* b = pieceOf(vocabulary, anchor.token);
  return a && b && lowerCased(*a) == lowerCased(*b);
}

std::string seconds(double value) { return platform::sys::formatFixed(value, 2) + "s"; }

}  // namespace

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
  FrameEnergies energies(*this);
  return adaptiveSpeechRmsThreshold(energies);
}

float ChunkProcessor::adaptiveSpeechRmsThreshold(FrameEnergies& energies) const {
  requireSampleSource();
  // Whole frames only: a partial last frame is not a level.
  const std::int64_t frames = std::max<std::int64_t>(totalSamples / kFrame, 0);
  std::vector<float> levels;
  levels.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    const double sum = energies.sum(f);
    if (sum > 0) levels.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(kFrame))));
  }
  if (levels.empty()) return kThresholdCeiling;
  const std::size_t n = levels.size();
  const auto rank =
      std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * kThresholdPercentile)));
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(rank), levels.end());
  const auto threshold = static_cast<float>(levels[rank] * kThresholdFactor);
  return std::clamp(threshold, kThresholdFloor, kThresholdCeiling);
}

double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
  requireSampleSource();
  if (to - from < kFrame) return 0;
  std::vector<float> block(static_cast<std::size_t>(std::min(kScanBlockFrames, (to - from) / kFrame) * kFrame));
  std::int64_t speechFrames = 0;
  forEachFrame(*sampleSource, block, from, to, [&](double sum) {
    if (std::sqrt(sum / static_cast<double>(kFrame)) > threshold) ++speechFrames;
  });
  return static_cast<double>(speechFrames) * ASRConstants::secondsPerEncoderFrame;
}

double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold,
                                         FrameEnergies& energies) const {
  requireSampleSource();
  if (from < 0 || from % kFrame != 0 || to > totalSamples) return speechLikeSeconds(from, to, threshold);
  std::int64_t speechFrames = 0;
  for (std::int64_t p = from; p + kFrame <= to; p += kFrame) {
    if (std::sqrt(energies.sum(p / kFrame) / static_cast<double>(kFrame)) > threshold) ++speechFrames;
  }
  return static_cast<double>(speechFrames) * ASRConstants::secondsPerEncoderFrame;
}

std::vector<WindowToken> ChunkProcessor::repairSeamGaps(std::vector<WindowToken> tokens, const AsrManager& manager,
                                                        int decoderLayers, std::int64_t maxModelSamples,
                                                        double minGapSeconds, float speechRmsThreshold,
                                                        const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                                        const TokenVocabulary& vocabulary,
                                                        std::optional<Language> language, std::stop_token stop) const {
  return repairSeamGaps(
      std::move(tokens), manager, decoderLayers, maxModelSamples, minGapSeconds,
      [&](std::int64_t from, std::int64_t to) { return speechLikeSeconds(from, to, speechRmsThreshold); },
      spliceSafeTokenIds, vocabulary, language, stop);
}

std::vector<WindowToken> ChunkProcessor::repairSeamGaps(std::vector<WindowToken> tokens, const AsrManager& manager,
                                                        int decoderLayers, std::int64_t maxModelSamples,
                                                        double minGapSeconds, const SpeechSeconds& speechSeconds,
                                                        const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                                        const TokenVocabulary& vocabulary,
                                                        std::optional<Language> language, std::stop_token stop) const {
  requireSampleSource();
  // Settings come from the user's configuration: a value that is not a
  // number or too large for a frame count must not reach an integer cast.
  if (std::isnan(minGapSeconds)) minGapSeconds = kDefaultMinGapSeconds;
  const double gapFrames =
      std::clamp(std::floor(minGapSeconds / ASRConstants::secondsPerEncoderFrame), 2.0, kMaxGapFrames);
  const auto minGapFrames = static_cast<std::int64_t>(gapFrames);
  // The model takes at most one window; more would only allocate.
  maxModelSamples = std::clamp<std::int64_t>(maxModelSamples, kFrame, ASRConstants::maxModelSamples);
  const std::int64_t repairWindow = std::max(kFrame, (maxModelSamples - kHopMargin) / kFrame * kFrame);

  std::vector<WindowToken> working = std::move(tokens);
  std::vector<WindowToken> insertions;
  std::set<std::int64_t> attemptedGapStarts;
  int repairs = 0;

  // The tokens of one candidate window that lie strictly inside the gap
  // between working[i] and working[i + 1], cleaned of repeats of the
  // neighbouring words and of leading punctuation.
  auto decodeCandidate = [&](std::int64_t candidate, std::size_t i, std::int64_t gapStart, std::int64_t gapEnd) {
    std::vector<WindowToken> found;
    const std::int64_t windowStart =
        std::max<std::int64_t>(std::min(candidate, totalSamples - repairWindow), 0) / kFrame * kFrame;
    const std::int64_t windowEnd = std::min(windowStart + repairWindow, totalSamples);
    if (windowEnd <= windowStart) return found;
    checkCancellation(stop);

    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    const std::int64_t length = windowEnd - windowStart;

    WindowInferenceOptions options;
    options.originalLength = static_cast<int>(length);
    options.actualAudioFrames = static_cast<int>((length + kFrame - 1) / kFrame);
    options.isLastChunk = isFinalWindow(windowStart + repairWindow, totalSamples, false);
    options.globalFrameOffset = static_cast<int>(windowStart / kFrame);
    options.language = language;
    options.paddedLength = maxModelSamples;
    const WindowInferenceResult result = manager.executeMLInferenceWithTimings(
        length, [&](float* destination) { readSamples(destination, windowStart, length); }, state, options, stop);
    const TdtHypothesis& h = result.hypothesis;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0 || h.timestamps.size() != h.ySequence.size() ||
        h.tokenConfidences.size() != h.ySequence.size()) {
      return found;
    }
    const bool withDurations = h.tokenDurations.size() == h.ySequence.size();
    for (std::size_t k = 0; k < h.ySequence.size(); ++k) {
      const std::int64_t t = h.timestamps[k];
      if (t > gapStart && t < gapEnd - 1) {
        found.push_back(WindowToken{h.ySequence[k], t, h.tokenConfidences[k], withDurations ? h.tokenDurations[k] : 0});
      }
    }
    if (found.empty()) return found;

    // The words around the gap, skipping punctuation next to it.
    std::size_t left = i;
    while (left >= 1 && isPunctuationOnly(vocabulary, working[left].token)) --left;
    std::size_t right = i + 1;
    while (right + 1 < working.size() && isPunctuationOnly(vocabulary, working[right].token)) ++right;
    const Anchor leftAnchor{working[left].token, working[left].timestamp};
    const Anchor rightAnchor{working[right].token, working[right].timestamp};

    auto begin = found.begin();
    auto end = found.end();
    if (spliceSafeTokenIds) {
      while (begin != end && !spliceSafeTokenIds->contains(begin->token)) ++begin;
    }
    while (begin != end && repeatsAnchor(*begin, leftAnchor, vocabulary)) ++begin;
    while (end != begin && repeatsAnchor(*(end - 1), rightAnchor, vocabulary)) --end;
    if (spliceSafeTokenIds) {
      while (begin != end &&
             !(spliceSafeTokenIds->contains(begin->token) && !isPunctuationOnly(vocabulary, begin->token))) {
        ++begin;
      }
    }
    return std::vector<WindowToken>(begin, end);
  };

  for (int pass = 0; pass < kPasses; ++pass) {
    if (working.size() <= 1) return working;
    for (std::size_t i = 0; i + 1 < working.size() && repairs < kRepairLimit; ++i) {
      const WindowToken& cur = working[i];
      const WindowToken& next = working[i + 1];
      const std::int64_t gapStart = cur.timestamp + std::max<std::int64_t>(1, cur.duration);
      const std::int64_t gapEnd = next.timestamp;
      if (gapEnd - gapStart < minGapFrames || attemptedGapStarts.contains(gapStart)) continue;
      const std::int64_t startSample = gapStart * kFrame;
      const std::int64_t endSample = std::min(gapEnd * kFrame, totalSamples);
      if (startSample >= endSample || speechSeconds(startSample, endSample) < kRequiredSpeechSeconds) {
        continue;
      }
      attemptedGapStarts.insert(gapStart);
      ++repairs;
      std::vector<WindowToken> recovered = decodeCandidate(startSample, i, gapStart, gapEnd);
      if (recovered.empty()) {
        recovered = decodeCandidate((startSample + endSample) / 2 - repairWindow / 2, i, gapStart, gapEnd);
      }
      if (recovered.empty()) continue;
      logger.info("Seam-gap repair: recovered " + std::to_string(recovered.size()) + " tokens in " +
                  seconds(static_cast<double>(gapStart) * ASRConstants::secondsPerEncoderFrame) + "\u2013" +
                  seconds(static_cast<double>(gapEnd) * ASRConstants::secondsPerEncoderFrame) + " gap");
      insertions.insert(insertions.end(), recovered.begin(), recovered.end());
    }
    if (insertions.empty()) return working;
    working.insert(working.end(), insertions.begin(), insertions.end());
    insertions.clear();
    std::stable_sort(working.begin(), working.end(),
                     [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
  }
  return working;
}

}  // namespace kestrelvox
