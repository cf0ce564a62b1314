#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/asr/parakeet/token_language_filter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/progress_emitter.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

// The per-window arguments of the single-window pipeline. The five decoder
// values (context adjustment to the initial time index) pass to the decoder
// unchanged; see TdtDecodeOptions for their meaning.
struct WindowInferenceOptions {
  // Real (unpadded) samples of the window; absent means every sample is real.
  std::optional<int> originalLength{};
  // Encoder frames holding real audio; absent means ceil(length / 1280).
  std::optional<int> actualAudioFrames{};
  int contextFrameAdjustment = 0;
  bool isLastChunk = false;
  int globalFrameOffset = 0;
  // Script hint; only the v3 decoder uses it.
  std::optional<Language> language{};
  // Decoder rule: a token whose global frame is at or past this is recorded.
  std::optional<int> emitTokensAfterGlobalFrame{};
  std::optional<int> initialTimeIndexOverride{};
  // When larger than the sample count, the model sees the samples followed by
  // zeros up to this length. Saves callers a padded copy of every window.
  std::int64_t paddedLength = 0;
};

struct WindowInferenceResult {
  TdtHypothesis hypothesis;
  // The "encoder_length" the front end reported.
  int encoderSequenceLength = 0;
};

struct FrameAlignedAudio {
  std::vector<float> samples;
  int frameAlignedLength = 0;
};

// One streaming window's tokens after the seam rules.
struct ChunkTranscription {
  std::vector<int> tokens;
  // Encoder frames counted from the window start.
  std::vector<int> timestamps;
  std::vector<float> confidences;
  int encoderSequenceLength = 0;
  // How many of the caller's committed tokens, from their end, these replace.
  int droppedPreviousTokens = 0;

  bool operator==(const ChunkTranscription&) const = default;
};

// The offline Parakeet recognizer's entry: owns one loaded model set and
// decodes windows of up to 15 s with it. Every public operation is
// thread-safe. The model handles, vocabulary and settings are read under one
// mutex at the start of an operation; predictions and decoding then run
// without it, so several transcriptions on one manager proceed side by side,
// each with its own decoder state and working arrays. Parallel window work
// uses worker clones, which share the loaded models.
class AsrManager {
 public:
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  const AppLogger& logger() const { return logger_; }
  const ASRConfig& config() const { return config_; }

  std::optional<platform::ml::Model> preprocessorModel() const;
  std::optional<platform::ml::Model> encoderModel() const;
  std::optional<platform::ml::Model> decoderModel() const;
  std::optional<platform::ml::Model> jointModel() const;
  std::optional<AsrModels> asrModels() const;
  // Shared, immutable: a later loadModels installs a new table.
  std::shared_ptr<const TokenVocabulary> vocabulary() const;
  // Options with no output backings, used for the front-end predictions.
  const platform::ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }

  // 1 for a loaded tdtCtc110m set, else 2 (also without a set).
  int decoderLayerCount() const;
  std::optional<AsrModelVersion> modelVersion() const;
  int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
  // The configured override, else false for a loaded v3 set and true otherwise.
  bool melChunkContext() const;
  bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
  bool seamGapRepair() const { return config_.seamGapRepair; }
  double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }
  // Preprocessor, decoder and joint loaded, and the encoder too unless the
  // set's preprocessor runs it (tdtCtc110m) or no set record is present.
  bool isAvailable() const;

  // Replaces the model set; never fails.
  void loadModels(AsrModels models);
  // A manager over the same loaded models (nothing is loaded again) with its
  // own logger, progress emitter and options; null without a model set.
  std::unique_ptr<AsrManager> makeWorkerClone() const;
  // The open progress session's stream (a new session when none is open).
  AsyncStream<double> transcriptionProgressStream();
  ProgressEmitter& progressEmitter() { return progressEmitter_; }
  // Empties the process-wide model-array cache.
  void reset();
  // Drops the model set (the vocabulary stays) and empties the array cache.
  void cleanup();

  // Pieces of the ids (unknown ids skipped) joined, each U+2581 made a space,
  // spaces and tabs trimmed at both ends.
  std::string convertTokensToText(std::span<const int> tokenIds) const;
  // Every U+2581 replaced by one space, nothing trimmed.
  static std::string normalizedTimingToken(std::string_view piece);

  // A new array whose first element holds `value`.
  static platform::ml::MultiArray createScalarArray(int value, const platform::ml::Shape& shape,
                                                    platform::ml::DataType dataType);
  // "audio_signal" [1, N] float32 from the shared array cache holding the
  // samples (then zeros up to `paddedLength` when that is larger), and
  // "audio_length" [1] int32 holding `actualLength` or N. The audio array is
  // the caller's to give back to the cache.
  platform::ml::DictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                                   std::optional<int> actualLength,
                                                                   std::int64_t paddedLength = 0) const;
  // The multi-array under `key`; ASRError.processingFailed(errorMessage) when
  // it is absent or not an array.
  static platform::ml::MultiArray extractFeatureValue(const platform::ml::FeatureProvider& provider,
                                                      std::string_view key, const std::string& errorMessage);
  // The same for several (key, error suffix) pairs; the error reads
  // "Missing feature <key><suffix>".
  static std::map<std::string, platform::ml::MultiArray> extractFeatureValues(
      const platform::ml::FeatureProvider& provider, std::span<const std::pair<std::string, std::string>> keys);

  // Single-window pipeline: preprocessor, encoder (unless fused), then the
  // greedy decoder of the loaded version with `decoderState` carried in and
  // out. The input audio array always goes back to the shared cache.
  WindowInferenceResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                                      const WindowInferenceOptions& options = {},
                                                      std::stop_token stop = {}) const;
  // Writes a window's samples to `destination`, which has room for them.
  using SampleWriter = std::function<void(float* destination)>;
  // The same over `count` samples that `writeSamples` writes straight into
  // the model's input array, followed there by zeros up to
  // options.paddedLength: a window read from a source costs one pass over
  // its samples. The writer's errors propagate.
  WindowInferenceResult executeMLInferenceWithTimings(std::int64_t count, const SampleWriter& writeSamples,
                                                      TdtDecoderState& decoderState,
                                                      const WindowInferenceOptions& options = {},
                                                      std::stop_token stop = {}) const;
  // The decoding step of the pipeline: the configuration adapted to the
  // loaded version's blank id and hidden size, the decoder chosen by version.
  TdtHypothesis tdtDecodeWithTimings(const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                     int actualAudioFrames, TdtDecoderState& decoderState,
                                     const WindowInferenceOptions& options = {}, std::stop_token stop = {}) const;
  // The samples zero-padded to whole encoder frames when allowed and the
  // aligned length stays within one window; otherwise unchanged.
  static FrameAlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
  // The length frameAlignedAudio would report, without touching samples.
  static int frameAlignedLength(std::int64_t sampleCount, bool allowAlignment);

  // ---- Transcription entry points ----
  // Each takes the caller's decoder state (advanced only when the audio is
  // decoded as one window) and an optional script hint for the decoder.

  // Samples at config().sampleRate, mono. Up to one window (240000 samples)
  // is decoded directly; longer audio goes through the window processor
  // inside a progress session that ends with 1.0, or with the error.
  ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // A buffer in any format, converted to the recognizer's format first.
  ASRResult transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // An audio file. With streaming on, a file longer than the streaming
  // threshold (at the configured rate) takes the disk-backed path; any other
  // is read whole into memory. A file that cannot be opened as audio, one
  // reporting no sample rate among them, fails with the audio file layer's
  // platform::audio::AudioFileError.
  ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // An audio file converted into a temporary file of mono float
  // samples at the configured rate and decoded window by window from there,
  // so the recording is never held in memory. The temporary file is deleted
  // on every path, success, failure and cancellation alike. Audio above
  // 240000 samples runs in a progress session. `decoderState` is unused.
  ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  // Audio of at most one window decoded directly with the caller's state.
  // ASRError.notInitialized without models, ASRError.invalidAudioData under
  // 0.3 s. Longer audio goes to the window processor (transcribeLongAudio).
  ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  // One window of a stream. `previousTokens` and `previousTokenTimestamps`
  // are the caller's committed tokens and their global frames;
  // `globalFrameOffset` is the global frame where this window starts. The
  // last window re-decodes from just before the last committed word with a
  // fresh state and resolves the seam word by word. More than one window of
  // samples is refused with ASRError.processingFailed.
  ChunkTranscription transcribeChunk(std::span<const float> chunkSamples, TdtDecoderState& decoderState,
                                     std::span<const int> previousTokens,
                                     std::optional<std::span<const int>> previousTokenTimestamps, int globalFrameOffset,
                                     bool isLastChunk, std::optional<Language> language = std::nullopt,
                                     std::stop_token stop = {});

  // Word-piece rules of the streaming seam. A piece starting with U+2581 or
  // a space starts a word.
  // The pieces joined, lower-cased, keeping only letters, marks and digits.
  static std::string wordCore(std::span<const std::string> pieces);
  // Index of the last word-starting piece when it is at least 1.
  static std::optional<int> trailingWordStartIndex(std::span<const std::string> pieces);
  // The pieces of the first word that is not punctuation alone.
  static std::vector<std::string> firstWordPieces(std::span<const std::string> pieces);
  // Without one leading U+2581 and trimmed of spaces and tabs: non-empty and
  // punctuation only.
  static bool isPunctuationPiece(std::string_view piece);

  // The token-processing rules with this manager's vocabulary, settings and logger.
  float calculateConfidence(int tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;
  std::vector<TokenTiming> createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                              std::span<const float> confidences,
                                              std::span<const int> tokenDurations) const;

 private:
  // Audio longer than one window, for the window processor (its own file).
  ASRResult transcribeLongAudio(std::span<const float> samples, std::chrono::steady_clock::time_point startTime,
                                std::optional<Language> language, std::stop_token stop);

  // What one operation reads of the mutable fields, taken under the mutex.
  struct Snapshot {
    std::optional<platform::ml::Model> preprocessor;
    std::optional<platform::ml::Model> encoder;
    std::optional<platform::ml::Model> decoder;
    std::optional<platform::ml::Model> joint;
    std::optional<AsrModelVersion> version;
    std::shared_ptr<const TokenVocabulary> vocabulary;
  };
  Snapshot snapshot() const;
  // A worker clone of `source`: the same model handles, record and
  // vocabulary table (immutable, so shared rather than copied), its own
  // logger, emitter and options. It does not prewarm the process-wide array
  // cache: the source's construction did, and a window's arrays are given
  // back for the next one.
  struct CloneOf {
    const AsrManager& source;
  };
  explicit AsrManager(CloneOf clone);
  // Stores the set and copies its members into the model fields.
  void installModels(AsrModels models);
  bool isAvailableLocked() const;
  // preparePreprocessorInput with the samples written by `writeSamples`.
  platform::ml::DictionaryFeatureProvider makePreprocessorInput(std::int64_t count, const SampleWriter& writeSamples,
                                                                std::optional<int> actualLength,
                                                                std::int64_t paddedLength) const;
  WindowInferenceResult runPipeline(const Snapshot& models, std::int64_t count, const SampleWriter& writeSamples,
                                    TdtDecoderState& decoderState, const WindowInferenceOptions& options,
                                    std::stop_token stop) const;
  WindowInferenceResult runPipeline(const Snapshot& models, std::span<const float> samples,
                                    TdtDecoderState& decoderState, const WindowInferenceOptions& options,
                                    std::stop_token stop) const;
  TdtHypothesis decode(const Snapshot& models, const platform::ml::MultiArray& encoderOutput, int encoderSequenceLength,
                       int actualAudioFrames, TdtDecoderState& decoderState, const WindowInferenceOptions& options,
                       std::stop_token stop) const;

  // Runs `transcription` inside the progress session when `longAudio`:
  // the session is opened first and finished or failed with its outcome.
  template <typename Transcription>
  ASRResult withProgressSession(bool longAudio, Transcription&& transcription);

  const AppLogger logger_{"ASR"};
  const ASRConfig config_;
  const AudioConverter audioConverter_;
  ProgressEmitter progressEmitter_;
  const platform::ml::PredictionOptions predictionOptions_;

  mutable std::mutex mutex_;
  std::optional<platform::ml::Model> preprocessorModel_;
  std::optional<platform::ml::Model> encoderModel_;
  std::optional<platform::ml::Model> decoderModel_;
  std::optional<platform::ml::Model> jointModel_;
  // The loaded record without its vocabulary, which lives (once) in
  // vocabulary_ and outlasts cleanup().
  std::shared_ptr<const AsrModels> asrModels_;
  std::shared_ptr<const TokenVocabulary> vocabulary_;
};

}  // namespace kestrelvox
