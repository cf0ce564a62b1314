#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_batch_layout.h"
#include "kestrelvox/asr/streaming/unified/unified_config.h"
#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"
#include "kestrelvox/asr/streaming/unified/unified_rnnt_decoder.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/unified_encoder_precision.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

// The offline recognizer of the unified Parakeet model: a whole clip is cut
// into windows of just under 15 seconds overlapping by 2 seconds, each window
// decoded on its own from a fresh decoder state, and the windows' tokens
// joined at the seams. Through the streaming interface it only collects
// audio and transcribes all of it in finish().
namespace kestrelvox {

// Thread-safe: every operation takes the recognizer's lock for its whole
// run, so a transcription and a cleanup() never interleave.
class UnifiedAsrManager final : public StreamingAsrManager {
 public:
  struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;
  };

  // Without a configuration the encoder loads on the CPU and Neural Engine
  // with low-precision accumulation allowed. Loads nothing.
  UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                    UnifiedEncoderPrecision encoderPrecision);
  ~UnifiedAsrManager() override;
  UnifiedAsrManager(const UnifiedAsrManager&) = delete;
  UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

  // "Parakeet Unified 0.6B (offline 15s batch)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  platform::ml::ModelConfiguration mlConfiguration() const;
  void setMlConfiguration(platform::ml::ModelConfiguration configuration);

  // The files a model folder must hold for `precision`, and the hub variant
  // that downloads them.
  static ModelNames::NameSet requiredFiles(UnifiedEncoderPrecision precision);
  static std::string hubVariant(UnifiedEncoderPrecision precision);
  // The configuration the encoder loads with: an 8-bit encoder asked to run
  // on every unit runs on the CPU and Neural Engine only (no GPU plan can be
  // built for it); otherwise `configuration` as it is.
  static platform::ml::ModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                               const platform::ml::ModelConfiguration& configuration);

  // Loads the encoder of the precision, the prediction network and the joint
  // decision (both on the CPU), "vocab.json", and builds the decoder and the
  // 15-second mel front end. Each model is stored as soon as it has loaded;
  // a failure leaves what was stored before it and is thrown unchanged.
  void loadModelsFrom(const std::filesystem::path& folder);
  // Makes sure the model set is in <modelsRoot>/"parakeet-unified-en-0.6b"
  // (the engine's models directory by default), downloading what is missing
  // through the model hub, which also recovers from a damaged cache, and
  // loads it. A given configuration replaces mlConfiguration() for this and
  // later loads.
  void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                  const std::optional<platform::ml::ModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler = {});
  // loadModels(nullopt, nullopt).
  void loadModels() override;

  // Binds a custom vocabulary to the CTC models; every later transcription
  // of the whole clip is rescored against it. A failure keeps the earlier
  // session, if any.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  bool hasVocabularyBoosting() const;

  // Transcribes 16 kHz mono samples. Throws ASRError::notInitialized before
  // the models are loaded.
  std::string transcribe(const std::vector<float>& samples);
  // Converts a buffer of any format to 16 kHz mono and transcribes it; the
  // collected stream audio is not touched.
  std::string transcribe(const platform::audio::PCMBuffer& buffer);
  // The text (rescored when boosting is configured) and the timings of the
  // recognized tokens, which always describe the tokens before rescoring.
  TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples);

  // Timed tokens to timings: ids missing from `vocabulary` are skipped; each
  // timing lasts one frame, cut back to the next token's start, and the last
  // one is cut at `clipDuration` when given.
  static std::vector<TokenTiming> tokenTimings(const std::vector<WindowToken>& tokens, double secondsPerFrame,
                                               const Tokenizer::Vocabulary& vocabulary,
                                               std::optional<double> clipDuration);

  // Converts and collects the buffer; runs no model. A conversion error is
  // passed on and nothing is collected.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  // Nothing to do: all model work happens in finish().
  void processBufferedAudio() override;
  // Transcribes the collected audio. On success the audio is emptied, the
  // text becomes the partial transcript and goes to the callback; on failure
  // the audio and the last transcript stay as they were.
  std::string finish() override;
  // Empties the collected audio and the last transcript; models, vocabulary
  // boosting, callback and configuration stay.
  void reset() override;
  // reset(), then releases the models, decoder, mel front end and vocabulary.
  // Vocabulary boosting, the callback and the configurations stay.
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  // The text of the last successful finish().
  std::string getPartialTranscript() const override;

 private:
  // Expect mutex_ held.
  std::vector<WindowToken> transcribeWindow(const std::vector<float>& samples, std::int64_t chunkStart,
                                            std::int64_t chunkEnd, std::vector<float>& windowBuffer);
  std::vector<WindowToken> decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer);
  std::vector<TokenTiming> timingsOf(const std::vector<WindowToken>& merged, std::int64_t sampleCount,
                                     const Tokenizer& tokenizer) const;
  std::string rescoreIfConfigured(const std::string& text, const std::vector<TokenTiming>& timings,
                                  const std::vector<float>& samples) const;
  std::string transcribeLocked(const std::vector<float>& samples);
  void loadFolder(const std::filesystem::path& folder);
  std::vector<float> convert(const platform::audio::PCMBuffer& buffer) const;

  const AppLogger logger_{"UnifiedOffline"};
  const AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;

  mutable std::mutex mutex_;
  platform::ml::ModelConfiguration mlConfiguration_;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
  std::optional<platform::ml::Model> jointDecision_;
  std::optional<UnifiedRnntDecoder> rnntDecoder_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<UnifiedMelExtractor> melFrontEnd_;
  std::vector<float> bufferedSamples_;
  std::string lastTranscript_;
  PartialTranscriptCallback partialCallback_;
  std::optional<VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace kestrelvox
