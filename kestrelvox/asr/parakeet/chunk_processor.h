#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/parakeet/token_language_filter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"

namespace kestrelvox {

// Sample counts that window planning, decoding and seam repair share.
namespace chunk_samples {
inline constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
inline constexpr std::int64_t kModelWindow = ASRConstants::maxModelSamples;
// Kept free at the end of the model window so the last mel hop fits.
inline constexpr std::int64_t kHopMargin = 160;
}  // namespace chunk_samples

class AsrManager;
struct WindowInferenceResult;
struct WindowInferenceOptions;

// One token as a window's decoding emitted it. `timestamp` is the encoder
// frame (1280 samples, 0.08 s) counted from the start of the whole recording.
struct WindowToken {
  std::int64_t token = 0;
  std::int64_t timestamp = 0;
  float confidence = 0;
  // Frames the decoder predicted for the token; 0 when it gave none.
  std::int64_t duration = 0;

  bool operator==(const WindowToken&) const = default;
};

// Ids at which a token list may be cut without splitting a word.
using SpliceSafeTokenIds = std::unordered_set<std::int64_t>;
// Token id -> the id standing for every piece equal to it ignoring case.
using CaseVariantIds = std::unordered_map<std::int64_t, std::int64_t>;

// One long transcription: the audio, laid out in overlapping windows that are
// decoded in parallel and joined at the seams. Immutable; every operation can
// be repeated with the same result. Sample positions count from the start of
// the audio at 16 kHz; lengths and candidate starts are whole frames.
struct ChunkProcessor {
  // Where a window nominally starts, and whether it is decoded with audio
  // before `start` whose tokens are discarded.
  struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;

    bool operator==(const ChunkStartDecision&) const = default;
  };

  struct ChunkLayout {
    // Samples of a window, left context and warm-up prefix not counted.
    std::int64_t chunkSamples = 0;
    // Nominal distance between window starts.
    std::int64_t strideSamples = 0;
    // Left context actually used (0 with the mel context off).
    std::int64_t melContextSamples = 0;
    // The largest warm-up prefix a window may carry.
    std::int64_t warmupPrefixSamples = 0;

    bool operator==(const ChunkLayout&) const = default;
  };

  // One window as the scheduler dispatches it.
  struct WindowPlan {
    int index = 0;
    // Where the window's own tokens begin.
    std::int64_t start = 0;
    // Samples decoded before `start` whose tokens are not emitted.
    std::int64_t prefix = 0;
    std::int64_t nominalEnd = 0;
    // Samples read: [readStart, readEnd).
    std::int64_t readStart = 0;
    std::int64_t readEnd = 0;
    // Left context in front of the window (mel context on, no prefix).
    std::int64_t contextSamples = 0;
    // Sample from which the decoder counts its frames.
    std::int64_t globalStart = 0;
    bool isLastChunk = false;
    std::optional<std::int64_t> emitTokensAfterGlobalFrame{};

    bool operator==(const WindowPlan&) const = default;
  };

  std::shared_ptr<const AudioSampleSource> sampleSource;
  std::int64_t totalSamples = 0;
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;
  std::int64_t melContextSamples = 1280;
  // Frames of warm-up prefix a window may carry with the mel context off on
  // a v3 model; 0 turns warm-up prefixes off.
  int noMelWarmupPrefixFrames = 0;

  // Sum of squared samples of each 1280-sample frame of the audio (the last
  // one shorter when the audio ends inside it), each summed in sample order
  // in double, exactly as a probe of that frame sums it. The audio is read
  // once, in one pass, the first time a sum is asked for; the window starts,
  // the end-of-speech search and the seam-gap checks of one transcription
  // then share it (360 KB per hour of audio). For one thread; `processor`
  // must outlive it.
  class FrameEnergies {
   public:
    explicit FrameEnergies(const ChunkProcessor& processor) : processor_(&processor) {}
    // Measures the audio on first use; fails with the source's error.
    double sum(std::int64_t frame);
    bool measured() const { return measured_; }
    // With the audio measured: whether the RMS of [begin, end) lies surely
    // below `limit` (absent when only reading the samples can tell).
    std::optional<bool> quietBelow(std::int64_t begin, std::int64_t end, double limit) const;

   private:
    void measure();

    const ChunkProcessor* processor_;
    bool measured_ = false;
    std::vector<double> sums_;
  };

  // Throws ASRError.processingFailed when there is audio to read
  // (totalSamples > 0) but no source; every operation that reads samples
  // calls it first.
  void requireSampleSource() const;

  // ---- Window layout ----

  ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
  // The window length less the overlap (at most half a window), in whole frames.
  std::int64_t strideSamples(std::int64_t chunkSamples) const;
  // totalSamples less the whole quiet frames at its end; audio quiet
  // throughout is not cut.
  std::int64_t speechEndSamples() const;
  // The same, deciding from `energies` wherever they are measured already.
  std::int64_t speechEndSamples(const FrameEnergies& energies) const;
  // 0, s, 2s, ... below totalSamples (at least the start 0).
  std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
  // One start per grid position below totalSamples, each after the first
  // moved to the quietest frame boundary near it while keeping every seam at
  // least 7680 samples wide.
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                            bool canUseWarmupPrefix) const;
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                            bool canUseWarmupPrefix, FrameEnergies& energies) const;
  // True when sound follows `position` before 0.2 s of quiet (or the audio
  // ends first).
  bool shouldUseWarmupPrefix(std::int64_t position) const;
  // Mean squared sample over [center - half, center + half), clipped to the audio.
  float boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const;

  // Whether a window reaching `nominalEnd` is the last one to decode: it
  // reaches the end of the audio, or, with trailing silence trimmed, the end
  // of speech. Every scheduling path decides the last window here.
  bool isFinalWindow(std::int64_t nominalEnd, std::int64_t speechEnd, bool trimsTrailingSilence) const;

  // The windows covering the audio for the given layout and starts, in
  // dispatch order. `speechEnd` matters only with `trimsTrailingSilence`.
  std::vector<WindowPlan> planWindows(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& starts,
                                      std::int64_t speechEnd, bool trimsTrailingSilence) const;

  // ---- Parallel window processing ----

  using ProgressHandler = std::function<void(double fraction)>;

  // The pool: `manager` first, then clones sharing its models. Absent when a
  // clone cannot be made (no models loaded).
  struct WorkerPool {
    std::vector<AsrManager*> workers;
    std::vector<std::unique_ptr<AsrManager>> clones;
  };
  std::optional<WorkerPool> makeWorkerPool(AsrManager& manager, int count) const;

  // Transcribes the whole audio: up to the configured number of windows at
  // once, each with a fresh decoder state, joined at the seams. `progress`
  // receives the covered fraction once per window (not for the last); the
  // next window is not read before it returns. Fails with the first error of
  // any window or read, or CancellationError; no partial result.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progress = {}, std::optional<Language> language = std::nullopt,
                    std::stop_token stop = {}) const;

  // ---- Seam merging ----

  // Ids whose piece starts a word or is punctuation and symbols only;
  // absent for an empty vocabulary.
  static std::optional<SpliceSafeTokenIds> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
  // Every scalar of the piece is punctuation or a symbol (true for "").
  static bool isSpliceSafePiece(std::string_view piece);
  // For pieces equal ignoring case, each id mapped to the lower-case one's
  // (else the smallest) id; absent when the vocabulary has no such pieces.
  static std::optional<CaseVariantIds> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
  // Joins the tokens of two consecutive windows at their overlap.
  std::vector<WindowToken> mergeChunks(const std::vector<WindowToken>& left, const std::vector<WindowToken>& right,
                                       const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                       const std::optional<CaseVariantIds>& caseVariantIds) const;
  // A timestamp below its predecessor's is raised to it.
  static std::vector<WindowToken> enforceMonotonicTimestamps(std::vector<WindowToken> tokens);
  // Drops a word repeated right after itself in a different letter case
  // (keeping the lower-case variant), unless a sentence ends between them.
  std::vector<WindowToken> collapseSeamWordDuplicates(std::vector<WindowToken> tokens,
                                                      const TokenVocabulary& vocabulary) const;

  // ---- Seam-gap repair (chunk_processor_seam_repair.cpp) ----

  // The frame RMS above which a frame counts as speech, from the loudness of
  // the whole recording: 0.3 times its 75th-percentile frame RMS, within
  // [0.0005, 0.008]; 0.008 when no frame holds any sound.
  float adaptiveSpeechRmsThreshold() const;
  float adaptiveSpeechRmsThreshold(FrameEnergies& energies) const;
  // Seconds of whole frames in [from, to) whose RMS exceeds `threshold`.
  double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
  // The same from `energies` when `from` starts a frame.
  double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold, FrameEnergies& energies) const;
  // Pauses of at least `minGapSeconds` between consecutive tokens whose
  // audio holds at least 0.5 s of speech-like frames are decoded again in a
  // window of their own, and the tokens found there inserted (at most 32
  // gaps, 3 passes). Settings that are not finite or too large are clamped
  // first. Returns `tokens` unchanged when nothing is recovered.
  std::vector<WindowToken> repairSeamGaps(std::vector<WindowToken> tokens, const AsrManager& manager, int decoderLayers,
                                          std::int64_t maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                                          const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                          const TokenVocabulary& vocabulary,
                                          std::optional<Language> language = std::nullopt,
                                          std::stop_token stop = {}) const;
  // The same with the speech test of a gap given: `speechSeconds(from, to)`
  // is asked only for gaps long enough to be repaired.
  using SpeechSeconds = std::function<double(std::int64_t from, std::int64_t to)>;
  std::vector<WindowToken> repairSeamGaps(std::vector<WindowToken> tokens, const AsrManager& manager, int decoderLayers,
                                          std::int64_t maxModelSamples, double minGapSeconds,
                                          const SpeechSeconds& speechSeconds,
                                          const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                          const TokenVocabulary& vocabulary, std::optional<Language> language,
                                          std::stop_token stop) const;

  // ---- Dual-decode arbitration (dual_decode_arbitration.cpp) ----

  // Decodes window 0 once and the next up to three windows on three layouts
  // (silence-aligned starts, the same with warm-up prefixes, the plain
  // grid), keeps the layout whose reading wins the arbitration and decodes
  // the rest of the audio on it, one window at a time on the first worker.
  ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                             int decoderLayers, std::int64_t maxModelSamples,
                                             std::optional<AsrModelVersion> modelVersion,
                                             std::chrono::steady_clock::time_point startTime,
                                             const ProgressHandler& progress = {},
                                             std::optional<Language> language = std::nullopt,
                                             std::stop_token stop = {}) const;

  // One window's tokens as the worker decodes `plan` with a fresh state;
  // empty without samples to read.
  std::vector<WindowToken> decodeOneChunk(const WindowPlan& plan, const AsrManager& worker, int decoderLayers,
                                          std::int64_t maxModelSamples, std::optional<Language> language,
                                          std::stop_token stop) const;

  // Reads [offset, offset + count) of the audio into `destination`; what
  // lies beyond the source's samples reads as zeros.
  void readSamples(float* destination, std::int64_t offset, std::int64_t count) const;

  // The inference options of a planned window of `count` samples read from
  // its read start (context samples lead the window and are not decoded).
  static WindowInferenceOptions windowOptions(const WindowPlan& plan, std::int64_t count,
                                              std::optional<Language> language, std::int64_t paddedLength);

  // The tokens of one decoded window; fails when the hypothesis' arrays do
  // not line up.
  static std::vector<WindowToken> windowTokens(const WindowInferenceResult& window);

  // The transcription result of the merged tokens of the whole audio.
  ASRResult makeResult(const AsrManager& manager, const std::vector<WindowToken>& merged,
                       std::chrono::steady_clock::time_point startTime) const;
};

}  // namespace kestrelvox
