#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_config.h"
#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"
#include "kestrelvox/asr/streaming/unified/unified_rnnt_decoder.h"
#include "kestrelvox/asr/streaming/unified/unified_streaming_windower.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/unified_encoder_precision.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

// Live transcription with the unified Parakeet model: 16 kHz audio planned
// into fixed-length encoder windows (decoded context, new chunk, look-ahead),
// each window's new frames decoded by the greedy transducer. With a custom
// vocabulary the recognized tokens are queued and rescored segment by
// segment against their audio before they join the transcript.
namespace kestrelvox {

// Thread-safe. Processing calls (processBufferedAudio, finish), loading and
// configuring the vocabulary run one at a time, so windows are decoded in the
// order they were planned and at most one segment is rescored at once. While
// a window waits in the encoder or a segment in the rescorer, appendAudio(),
// the getters and reset() may run; a reset in that wait makes the waiting
// work's result be discarded, so two streams never mix. The partial callback
// runs on the processing thread without the state lock held.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
 public:
  // Audio collected before an unforced segment is rescored.
  static constexpr double vocabSegmentSeconds = 15.0;
  // Audio kept before the first queued token.
  static constexpr double vocabPreRollSeconds = 1.0;

  // Without a configuration the encoder runs on the CPU and Neural Engine
  // with low-precision accumulation allowed.
  StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                             UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
  ~StreamingUnifiedAsrManager() override;
  StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
  StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

  // "Parakeet Unified 0.6B (<latencyMs>ms)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  platform::ml::ModelConfiguration mlConfiguration() const;
  void setMlConfiguration(const platform::ml::ModelConfiguration& configuration);

  // loadModels(nullopt, nullopt).
  void loadModels() override;
  // Makes sure the models are in <root>/parakeet-unified-en-0.6b (the
  // engine's models directory by default), downloading what is missing
  // (variant "fp16" for the fp16 encoder), and loads them. A given
  // configuration replaces mlConfiguration().
  void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                  const std::optional<platform::ml::ModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler = {});
  // Loads the streaming encoder of this geometry and precision, the
  // prediction network and joint decision (CPU only) and "vocab.json" from
  // `folder`. Each model is kept as soon as it has loaded; errors are passed
  // on unchanged. The stream is not touched.
  void loadModelsFrom(const std::filesystem::path& folder);

  // Converts the buffer to 16 kHz mono and buffers it; needs no models. A
  // conversion error is passed on and nothing is appended.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  // Decodes every complete window, then rescores a segment when enough audio
  // has been collected. Throws ASRError::notInitialized before loading.
  void processBufferedAudio() override;
  // Decodes the rest including the final window, rescores everything queued
  // and returns the transcript. Once the final window has been planned no
  // more windows are processed until reset().
  std::string finish() override;
  // Forgets the stream (audio, windowing, text, timings, rescoring queue);
  // models, callback and vocabulary stay. Throws what the decoder's reset
  // throws.
  void reset() override;
  // reset(), then drops the models, tokenizer, decoder and mel front end.
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() const override;

  // Binds `vocabulary` to the CTC models (the rescorer configuration of
  // recognizers with their own normalization when none is given). Text
  // recognized so far stays as it is; rescoring audio starts now. The
  // session's errors are passed on and nothing changes.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

  // The token timings not yet taken, and empties them.
  std::vector<TokenTiming> consumeTokenTimings();
  // The same grouped into words, and empties them.
  std::vector<WordTiming> consumeWordTimings();

  // How many queued tokens to rescore now: all of them when forced,
  // otherwise up to the last word start (when it is not the first token).
  static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
  // The timings starting at or after `segmentStartSeconds`, moved onto the
  // segment's own time line.
  static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                      double segmentStartSeconds);

  // Read-only views of the rescoring state.
  std::int64_t vocabAudioGlobalStart() const;
  std::size_t vocabAudioCount() const;
  std::size_t queuedVocabTokens() const;

 private:
  // A window's encoder inputs, taken under the lock.
  struct WindowJob;

  void requireProcessingModels(bool needTokenizer) const;
  void processStream(bool isFinal);
  // Plans and runs one window; false when there is none or the stream was
  // reset while it ran.
  bool processNextWindow(bool isFinal);
  void trimSamples();
  void maybeRescoreSegment(bool force);
  void dropVocabAudio(std::int64_t count);
  void queueToken(std::vector<TokenTiming>& timings, const TokenTiming& timing);
  std::string currentTranscript() const;
  void notifyPartial();
  void resetStream();

  const AppLogger logger_{"UnifiedStreaming"};
  const AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;

  // Serialises loading, configuring and processing; taken before mutex_.
  std::mutex processMutex_;
  std::vector<float> window_;  // guarded by processMutex_

  mutable std::mutex mutex_;
  platform::ml::ModelConfiguration mlConfiguration_;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
  std::optional<platform::ml::Model> jointDecision_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<UnifiedRnntDecoder> rnntDecoder_;
  std::optional<UnifiedMelExtractor> melFrontEnd_;
  std::vector<float> samples_;
  std::int64_t samplesGlobalStart_ = 0;
  UnifiedStreamingWindower windower_;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  PartialTranscriptCallback partialCallback_;
  // Advanced by every reset: work begun before it is discarded.
  std::uint64_t generation_ = 0;

  std::optional<VocabularyBoostingSession> vocabularyBoosting_;
  std::string rescoredTranscript_;
  std::vector<TokenTiming> vocabTimings_;
  std::vector<float> vocabAudio_;
  std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace kestrelvox
