#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_vocabulary_bias.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/prediction_options.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/state.h"

// The multilingual streaming recognizer: one per audio stream. It runs the
// multilingual cache-aware streaming transducer chunk by chunk; the language
// is chosen by the caller (a prompt id fed to the encoder, and optionally a
// forced language-tag prefix for the decoder) or reported from the tag
// tokens the model emits.
//
// Life of a stream: create, load a model folder (which resets the prompt to
// the folder's default), choose language, prompt and forced prefix, feed
// audio, read the transcript, reset() before an unrelated stream and
// cleanup() to release the models.
//
// Operations that run the models or change the stream take one mutex for
// their whole run, model predictions included, so one chunk is decoded at a
// time. The mutex is re-entrant: the partial-transcript callback runs with it
// held and may read the recognizer. appendAudio() and getPartialTranscript()
// do not wait for a chunk: they take only the intake lock, which no
// prediction holds; while a chunk is being decoded the partial transcript is
// the one of the chunks before it.
namespace kestrelvox {

// One model folder loaded once and adopted by any number of recognizers.
// Copies share the model objects, the tokenizer and the configuration; the
// record is never changed after preloadShared() returns. Predictions on the
// shared models may run from several recognizers at once: everything a
// prediction writes belongs to the recognizer that runs it.
struct SharedNemotronMultilingualModels {
  platform::ml::Model encoder;
  std::optional<platform::ml::Model> decoder{};
  std::optional<platform::ml::Model> joint{};
  std::optional<platform::ml::Model> decoderJoint{};
  std::optional<platform::ml::Model> decoderJointArgmax{};
  std::optional<platform::ml::Model> decoderJointNoEncProj{};
  std::optional<platform::ml::Model> jointNoEncProjBatched{};
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config{};
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer{};
  platform::ml::ModelConfiguration mlConfiguration{};
};

class StreamingNemotronMultilingualAsrManager {
 public:
  using PartialCallback = std::function<void(const std::string&)>;

  // What the last finish() decoded.
  struct DecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage{};
    std::int64_t processedChunks = 0;
    bool operator==(const DecodeStats&) const = default;
  };

  // Without a configuration: CPU and Neural Engine, low-precision
  // accumulation on the GPU allowed. No models are loaded.
  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
  StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
  StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

  NemotronMultilingualStreamingConfig config() const;
  platform::ml::ModelConfiguration mlConfiguration() const;
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool append);

  // Counters; none is cleared by reset() or cleanup().
  std::uint64_t prepNanos() const;
  std::uint64_t encNanos() const;
  std::uint64_t decNanos() const;
  std::int64_t chunkCount() const;
  std::int64_t vadSkipCount() const;
  std::int64_t specWindowsTotal() const;
  std::int64_t specWindowsAllBlank() const;
  std::int64_t specWindowsHitNonBlank() const;
  std::int64_t detectedBlankSpanCount() const;
  std::int64_t blankRescueCount() const;

  // Replaces the callback that receives the whole transcript since the last
  // finish() or reset() after every chunk that emitted a token.
  void setPartialCallback(PartialCallback callback);

  // The prompt of the code (NemotronMultilingualStreamingConfig::promptId;
  // no code means "auto", the folder's default) for the next encoder calls,
  // and the language the forced prefix seeds. A prompt id outside the 32-bit
  // range is refused with an error log and changes nothing. Never throws.
  void setLanguage(std::optional<std::string> languageCode);
  // Turning it on seeds the decoder with the language's tag token; turning
  // it off keeps an earlier seed until the next reset. Never throws.
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  // The prompt fed to the encoder from the next call on; the language is
  // unchanged. A value outside the 32-bit range is refused with an error log.
  void setPromptId(std::int64_t promptId);
  std::int64_t promptId() const;
  std::optional<std::string> detectedLanguage() const;
  // The transcript since the last finish() or reset(), without terminal
  // punctuation; empty without a tokenizer. Reports the first language tag
  // as the detected language when none was detected yet. While another
  // thread decodes a chunk: the transcript before that chunk, at once.
  std::string getPartialTranscript();
  DecodeStats lastDecodeStats() const;

  // Replaces the custom vocabulary and rebuilds the bias the decoders apply
  // to every step's scores. Terms set before loading take effect at load.
  // Never throws; what keeps a bias from being built is logged.
  void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);

  // ---- audio intake and final text ----

  // Converts to 16 kHz mono float and buffers; runs no chunk, needs no
  // models and does not wait for a chunk being decoded. Throws
  // AudioConverterError, buffering nothing.
  void appendAudio(const platform::audio::PCMBuffer& buffer);
  // Converts, then process(samples). Returns the empty text.
  std::string process(const platform::audio::PCMBuffer& buffer);
  // Buffers the samples and decodes every complete chunk, each with the
  // following chunk as look-ahead when it is buffered already. Throws
  // ASRError::notInitialized (buffering nothing) without the encoder, the
  // front end or a decode path. A chunk that fails before its decoding
  // completed stays pending and leaves the recognizer as it was; one whose
  // decoding completed is consumed even when the look-ahead work after it
  // failed. Returns the empty text.
  std::string process(std::span<const float> samples);
  // Decodes every chunk pending when it is called, then the remainder padded
  // with zeros to one chunk (audio appended meanwhile stays pending), and
  // returns the utterance's text (tidied with terminal
  // punctuation when that is on). The stream goes on afterwards with its
  // encoder and decoder state.
  std::string finish();
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  FinishResult finishWithTokenTimings();
  // The timings of the tokens since the last finish() or reset().
  std::vector<TokenTiming> getTokenTimings() const;
  // Trimmed, first character in upper case (full mapping), and "." (or "。"
  // for a language beginning with "zh" or "ja") unless it already ends in
  // one of . ! ? 。 ！ ？ …; a text of white space only comes back as given.
  static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

  // ---- process-wide chunk settings ----

  // Read from the environment once per process: the energy gate's RMS level
  // ("KESTRELVOX_VAD_RMS_THRESHOLD", strictly between 0 and 1, else 0: gate
  // off) and the quiet chunks from which on it skips
  // ("KESTRELVOX_VAD_HANGOVER_CHUNKS", an integer of at least 1, else 2).
  static float vadRmsThreshold();
  static std::int64_t vadHangoverChunks();
  // The same rules, reading the environment at each call.
  static float readVadRmsThreshold();
  static std::int64_t readVadHangoverChunks();
  // Blank-span rescue, read once per process: the window level counted as
  // sound ("KESTRELVOX_RESCUE_RMS_THRESHOLD", any number, else 0.0025; 0 or
  // below switches span tracking off) and the switch
  // ("KESTRELVOX_DISABLE_BLANK_RESCUE": on when absent or "0", "false" or
  // "no" in any case, off for any other value).
  static float rescueRmsThreshold();
  static bool blankRescueEnabled();
  static float readRescueRmsThreshold();
  static bool readBlankRescueEnabled();
  // Whether a scalar of the text is a letter, a mark or a number.
  static bool containsLexicalContent(std::string_view text);

  // ---- mel cache and step operations ----

  // The encoder's mel input [1, melFeatures, totalMelFrames]: the cache from
  // column 0, the chunk's first totalMelFrames - preEncodeCache frames from
  // column preEncodeCache, zeros elsewhere. Throws ASRError::processingFailed
  // for arrays of another layout.
  static platform::ml::MultiArray prependMelCachePure(const platform::ml::MultiArray& melCache,
                                                      const platform::ml::MultiArray& chunkMel,
                                                      std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                      std::int64_t preEncodeCache);
  // The chunk's last min(frames, preEncodeCache) frames.
  static platform::ml::MultiArray extractMelCachePure(const platform::ml::MultiArray& chunkMel,
                                                      std::int64_t melFeatures, std::int64_t preEncodeCache);
  // Frame t of "encoded" [1, D, T] (or row t of "encoder_proj" [1, T, P])
  // read through the source's element type and strides. The fill forms
  // write D (P) floats from the start of the float32 destination and throw
  // when it holds fewer; the extract forms return a new float32 array.
  static void fillEncoderStep(const platform::ml::MultiArray& destination, const platform::ml::MultiArray& encoded,
                              std::int64_t timeIndex);
  static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, std::int64_t timeIndex);
  static void fillEncoderProjStep(const platform::ml::MultiArray& destination,
                                  const platform::ml::MultiArray& encoderProj, std::int64_t timeIndex);
  static platform::ml::MultiArray extractEncoderProjStep(const platform::ml::MultiArray& encoderProj,
                                                         std::int64_t timeIndex);
  // The first time step of "decoder_out" [1, H, U] as a new [1, H, 1].
  static platform::ml::MultiArray sliceDecoderOutput(const platform::ml::MultiArray& decoderOut);

  // Empties the transcript and the audio, resets the encoder and decoder
  // state (re-seeding a forced prefix); keeps the models, the settings, the
  // counters and the last finish()'s statistics. Never throws.
  void reset();
  // reset(), then releases every model, prediction option and model-sized
  // array, the mel front ends and the tokenizer: chunk work fails with
  // ASRError::notInitialized until models are loaded again. Never throws.
  void cleanup();

  // Makes the recognizer ready from a model folder: "metadata.json", the
  // encoder ("encoder.mlmodelc" or ".mlpackage", compiled once and cached
  // beside the package), the optional step models, "tokenizer.json". A
  // failure ends loading with what the steps before it wrote; see the
  // implementation for the order.
  void loadModels(const std::filesystem::path& folder);

  // Loads a model folder once for many recognizers: "metadata.json", the
  // encoder, the optional bare decoder and joint, at most one fused model
  // (B2, else B3, else B1) and the batched joint, "tokenizer.json". Packages
  // are compiled on every call and nothing is written into the folder.
  // Throws ASRError::processingFailed for a missing metadata file or
  // encoder, a set that cannot decode, or a batched joint without the bare
  // pair; load and tokenizer errors pass through.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& folder,
      std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
  // Adopts a preloaded set in place of loadModels(): shares its models,
  // tokenizer and configuration, and gives this recognizer its own state,
  // front ends, prediction options and step buffers. Does not warm up, does
  // not set the model folder and does not rebuild the vocabulary bias.
  // Throws the state reset's error, the fields before it set.
  void loadFromShared(const SharedNemotronMultilingualModels& models);

  // The family folder of a language code: "latin" for codes beginning (in
  // any case) with en, es, fr, it, pt or de, else "multilingual".
  static std::string languageDirectory(const std::string& languageCode);
  // The local folder <root>/nemotron-multilingual/<family>/<chunkMs>ms of a
  // variant, fetched from the model hub (compiled bundles only) unless its
  // "metadata.json" is already there. A cached tokenizer.json with a stray
  // "<blank>" is fetched again; when that fails the cached copy stays and
  // no error is thrown. A fresh download that fails leaves no
  // "metadata.json" behind, so the next call resumes it. `root` defaults to
  // <data home>/Kestrelvox/Models.
  static std::filesystem::path downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                               const std::optional<std::filesystem::path>& root = std::nullopt,
                                               const DownloadProgressHandler& progressHandler = {});
  // downloadVariant(), then preloadShared() on its folder.
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, std::int64_t chunkMs,
      const std::optional<std::filesystem::path>& root = std::nullopt,
      std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});
  // Whether the tokenizer file gives "<blank>" to an integer id other than
  // the metadata's blank index. Any read or parse failure answers false.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath);

  // The model configuration named by the environment variable `name`, read
  // at each call: "CPU", "CPU_ONLY", "CPU_AND_NE", "CPU_AND_GPU" or "ALL" in
  // any case gives a default configuration with those compute units;
  // absent gives `base`; anything else gives `base` with a warning.
  static platform::ml::ModelConfiguration computeUnitOverride(const char* name,
                                                              const platform::ml::ModelConfiguration& base,
                                                              const AppLogger& logger);
  // Options whose output backings pre-allocate every output of fixed shape
  // that does not carry state to the next call; none when there is none (or
  // no model).
  static std::optional<platform::ml::PredictionOptions> makePredictionOptions(
      const std::optional<platform::ml::Model>& model);
  // The outputs that carry state from one call to the next.
  static const std::set<std::string, std::less<>>& loopbackOutputNames();

 private:
  friend struct StreamingNemotronMultilingualAsrManagerTestPeer;

  // A compiled bundle for the model: `compiled` in the folder, or `uncompiled`
  // compiled once and cached beside it (the temporary bundle when the cache
  // cannot be written).
  std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                          const std::string& uncompiled);
  // The body of reset(), with the mutex held.
  void resetLocked();
  // Fresh encoder caches, encoder state, decoder state and rescue state.
  // Throws the allocation error of the step that failed, earlier steps done.
  void resetStates();
  void resetRescueState();
  // The state reset of resetStates() without the rescue tracker.
  void resetStatesForRescue();
  bool rescueTrackingActive() const;
  // Groups loud 1280-sample windows into spans; a span that ends without a
  // lexical token in its time range is decoded again from a fresh state.
  void updateRescueSpans(std::span<const float> chunk, std::int64_t chunkStartFrame);
  void closeSpanAndMaybeRescue();
  // Decodes the span audio from a fresh state and inserts what it found by
  // time; the stream's own state is restored afterwards, also on failure.
  void rescueDecode(std::span<const float> span, std::int64_t spanStartFrame, std::int64_t spanEndFrame);
  // processChunk() with the rescue bookkeeping after it; `consume` runs once
  // the chunk is decoded, before the bookkeeping.
  std::exception_ptr processTrackedChunk(std::span<const float> chunk, std::optional<std::vector<float>> next,
                                         const std::function<void()>& consume);
  // Feeds the language's tag token once through the bare decoder when the
  // forced prefix is on. Throws array and prediction errors.
  void applyForcedPrefixIfNeeded();
  // Logged as "Forced prefix seeding failed: ..." instead of thrown.
  void applyForcedPrefixLoggingFailure();
  // The decoder state a chunk works on; written back once its decoding
  // completed.
  struct DecoderState {
    std::int32_t token = 0;
    platform::ml::MultiArray h;
    platform::ml::MultiArray c;
  };
  // Readiness of the intake: front end, encoder and a decode path.
  void requireIntakeModels() const;
  // Decodes the complete pending chunks, at most `limit` samples of them.
  // Throws the first chunk failure.
  void runPendingChunks(std::int64_t limit = INT64_MAX);
  // Makes the transcript and tokenizer of this moment what
  // getPartialTranscript() reports while a chunk is being decoded.
  void publishTranscript();
  // One chunk through the gate, the encoder (or the prefetched result), the
  // decoder and the look-ahead of the next chunk. Throws when the chunk
  // failed before its decoding completed, leaving the encoder caches, the
  // mel cache, the prefetched results, the transcript and the decoder state
  // as they were. Returns the look-ahead's failure, with the chunk consumed.
  std::exception_ptr processChunk(std::span<const float> chunk, std::optional<std::vector<float>> nextChunkSamples);
  // The steps of processChunk. gateQuietChunk: whether the quiet-chunk gate
  // drops the chunk (its frames still count). What a chunk that fails
  // before its decoding completed restores is taken by snapshotForRetry and
  // put back by rollBack. encodeChunk: the encoder output and projection of
  // the chunk, the look-ahead's when it has one, else from one encoder run
  // (whose state it adds to the snapshot first).
  struct ChunkSnapshot;
  bool gateQuietChunk(std::span<const float> chunk);
  ChunkSnapshot snapshotForRetry() const;
  void rollBack(const ChunkSnapshot& snapshot);
  std::pair<platform::ml::MultiArray, platform::ml::MultiArray> encodeChunk(std::span<const float> chunk,
                                                                            ChunkSnapshot& snapshot);
  platform::ml::MultiArray prependMelCache(const platform::ml::MultiArray& chunkMel) const;
  platform::ml::MultiArray extractMelCache(const platform::ml::MultiArray& chunkMel) const;
  // Greedy decoding of frames 0 ..< frames, the path chosen at every step.
  void decodePerFrame(const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj,
                      std::int64_t frames, DecoderState& state, std::vector<std::int64_t>& newTokens);
  // Records an emitted token: its id, its timing (none for a language tag)
  // and the detected language.
  void emitToken(std::int64_t token, std::int64_t frameInChunk, std::vector<std::int64_t>& newTokens);
  // The token chosen from a step's "logits", read through their element
  // type and strides: the arg-max, unless a bias candidate's score plus its
  // boost is strictly greater. A NaN or +infinity among them fails the step,
  // naming `output`.
  std::int64_t selectToken(const platform::ml::MultiArray& logits, std::string_view output);
  // The bias rule on one row of scores: `plain` is the row's arg-max,
  // `count` its length and `score(id)` the raw score of an id.
  template <typename Score>
  std::int64_t applyBias(std::int64_t plain, std::int64_t count, const Score& score);
  // One line on standard error when "KESTRELVOX_BIAS_LOG" is on.
  void traceBiasFlip(std::int64_t plain, std::int64_t picked, float plainLogit, float pickedLogit) const;
  static bool nemotronBiasLogEnabled();
  // Windows of K frames scored by one batched joint call on the decoder
  // output of the current state; the first non-blank frame of a window is
  // emitted and drained one symbol at a time, then speculation resumes.
  void runSpeculativeBlankDecodeV2(const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj,
                                   std::int64_t frames, DecoderState& state, std::vector<std::int64_t>& newTokens);
  // Its steps: one window from frame `start`, `length` frames long, whose
  // first non-blank frame is emitted (none when all are blank); then the
  // further symbols of that frame.
  std::optional<std::int64_t> speculateWindow(const platform::ml::MultiArray& encoderProj, std::int64_t start,
                                              std::int64_t length, DecoderState& state,
                                              std::vector<std::int64_t>& newTokens);
  void drainSpeculativeHit(const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj,
                           std::int64_t frame, DecoderState& state, std::vector<std::int64_t>& newTokens);
  // The decoder's inputs for `token` and the LSTM state (h, c), in the
  // reused token arrays when they exist.
  platform::ml::DictionaryFeatureProvider speculativeTokenInputs(std::int32_t token, const platform::ml::MultiArray& h,
                                                                 const platform::ml::MultiArray& c);
  // B1 from the model folder when only B2 could decode, so a bias has
  // scores to work on.
  void loadLogitsStepDecoderForVocabulary();
  void appendTokenTiming(std::int64_t token, std::int64_t frameInChunk);
  std::optional<std::string> tokenizerPiece(std::int64_t token) const;

  // Builds the bias from the terms, the tokenizer and the configuration.
  void rebuildVocabularyBias();
  void resetVocabularyBiasMatchState();
  void warmupModels();
  // Per-model prediction options and the reused step buffers, made again for
  // every set of models this recognizer adopts or loads.
  void prepareStepResources();

  mutable std::recursive_mutex mutex_;
  // Taken after mutex_ (or alone, never the other way round); guards the
  // audio buffer and the published transcript. Held only for copies.
  mutable std::mutex intakeMutex_;
  std::vector<std::int64_t> publishedTokenIds_;
  std::shared_ptr<const NemotronMultilingualTokenizer> publishedTokenizer_;

  AppLogger logger_{"NemotronMultilingualStreaming"};
  std::optional<NemotronMelExtractor> melExtractor_;
  std::optional<NemotronMelExtractor> prefetchMelExtractor_;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
  std::optional<platform::ml::Model> joint_;
  std::optional<platform::ml::Model> decoderJoint_;
  std::optional<platform::ml::Model> decoderJointArgmax_;
  std::optional<platform::ml::Model> decoderJointNoEncProj_;
  std::optional<platform::ml::Model> jointNoEncProjBatched_;
  std::int64_t jointNoEncProjBatchedK_ = 8;
  AudioConverter audioConverter_;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  NemotronMultilingualStreamingConfig config_;
  bool appendTerminalPunctuation_ = false;
  std::vector<float> audioBuffer_;  // guarded by intakeMutex_
  std::int64_t audioBufferOffset_ = 0;  // guarded by intakeMutex_
  std::vector<std::int64_t> accumulatedTokenIds_;
  std::vector<CustomVocabularyTerm> vocabularyTerms_;
  std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;
  std::optional<std::filesystem::path> modelDirectory_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::int64_t absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::optional<std::string> firstDetectedLanguage_;
  // Null handles stand for absent arrays.
  platform::ml::MultiArray cacheChannel_;
  platform::ml::MultiArray cacheTime_;
  platform::ml::MultiArray cacheLen_;
  std::optional<platform::ml::State> encoderState_;
  platform::ml::MultiArray melCache_;
  platform::ml::MultiArray prefetchedMel_;
  std::optional<platform::ml::PredictionOptions> encoderPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> jointPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointArgmaxPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointNoEncProjPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> jointNoEncProjBatchedPredictionOptions_;
  platform::ml::MultiArray encoderStepBuf_;
  platform::ml::MultiArray encoderProjStepBuf_;
  platform::ml::MultiArray encProjReusable_;
  platform::ml::MultiArray encProjBatchReusable_;
  platform::ml::MultiArray tokenInputBuf_;
  platform::ml::MultiArray tokenLenBuf_;
  platform::ml::MultiArray prefetchedEncoded_;
  platform::ml::MultiArray prefetchedEncoderProj_;
  platform::ml::MultiArray prefetchedCacheChannel_;
  platform::ml::MultiArray prefetchedCacheTime_;
  platform::ml::MultiArray prefetchedCacheLen_;
  std::uint64_t prepNanos_ = 0;
  std::uint64_t encNanos_ = 0;
  std::uint64_t decNanos_ = 0;
  std::int64_t chunkCount_ = 0;
  std::int64_t vadSkipCount_ = 0;
  std::int64_t specWindowsTotal_ = 0;
  std::int64_t specWindowsAllBlank_ = 0;
  std::int64_t specWindowsHitNonBlank_ = 0;
  std::int64_t vadConsecutiveLowChunks_ = 0;
  std::int64_t rescueFrameCursor_ = 0;
  bool rescueSpanOpen_ = false;
  std::int64_t rescueSpanStartFrame_ = 0;
  std::int64_t rescueSpanLastSpeechFrame_ = 0;
  std::int64_t rescueSpanSpeechWindows_ = 0;
  std::int64_t rescueSpanPreRollFrames_ = 0;
  std::int64_t rescueSilentWindowRun_ = 0;
  std::vector<float> rescueSpanAudio_;
  bool rescueSpanOverflowed_ = false;
  std::vector<float> rescuePreRollTail_;
  bool inBlankRescue_ = false;
  std::int64_t detectedBlankSpanCount_ = 0;
  std::int64_t blankRescueCount_ = 0;
  platform::ml::MultiArray hState_;
  platform::ml::MultiArray cState_;
  std::int32_t lastToken_;
  std::int32_t currentPromptId_;
  std::optional<std::string> currentLanguageCode_;
  bool useForcedPrefix_ = false;
  PartialCallback partialCallback_;
  std::int64_t processedChunks_ = 0;
  std::int64_t lastFinishTokenCount_ = 0;
  std::optional<std::string> lastFinishDetectedLanguage_;
  std::int64_t lastFinishProcessedChunks_ = 0;
  platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace kestrelvox
