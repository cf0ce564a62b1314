#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"
#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_config.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/async_stream.h"
#include "platform/audio/pcm_buffer.h"

namespace kestrelvox {

// Transcribes a live stream by cutting it into overlapping windows that the
// Parakeet transcription manager decodes one after the other, carrying the
// decoder state and the emitted tokens from window to window. Text is
// volatile first and confirmed once a later window is confident enough
// with enough audio received.
//
// Thread-safe: one mutex guards the state, and it is never held while a
// window is decoded or rescored. Buffers given to streamAudio() are taken
// by a recognition thread of the recognizer's own.
class SlidingWindowAsrManager {
 public:
  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  const SlidingWindowAsrConfig& config() const { return config_; }

  // Builds a boosting session; on failure the earlier session stays.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  // A new transcription manager holding `models`; it stays stored without
  // models when loading fails.
  void loadModels(AsrModels models);
  // Installs the v3 int8 set into `to` (absent: the default cache folder)
  // when it is missing, loads it from there and keeps it as above. Download
  // and load failures reach the caller unchanged.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const DownloadProgressHandler& progressHandler = {});

  // Throws SlidingWindowAsrError::invalidConfiguration for a configuration
  // the windowing cannot use, ASRError::notInitialized before loadModels(),
  // and SlidingWindowAsrError::streamAlreadyExists while a stream runs.
  void startStreaming(AudioSource source = AudioSource::microphone);
  // Never blocks; dropped once the input has been finished.
  void streamAudio(platform::audio::PCMBuffer buffer);
  // A fresh stream of updates, one per decoded window; it replaces the one
  // handed out before, which then receives nothing more.
  AsyncStream<SlidingWindowTranscriptionUpdate> transcriptionUpdates();

  // Closes the input, waits until every remaining window is decoded and
  // returns the final text. Throws the last window's error when every
  // window failed.
  std::string finish();
  // Back to the starting transcripts, counters, buffer, tokens and decoder
  // state. A window being decoded meanwhile is discarded when it returns.
  void reset();
  void cancel();
  void cleanup();

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  std::optional<VocabularyBoostingSession> vocabularyBoosting() const;
  void setVocabularyBoosting(std::optional<VocabularyBoostingSession> session);
  int processedChunks() const;
  int failedWindowCount() const;

  // Window-relative encoder frames made stream-relative (1280 samples each).
  static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);
  // The non-empty of the two joined with one space.
  static std::string appendingVolatile(const std::string& first, const std::string& second);

  static constexpr std::int64_t samplesPerEncoderFrame = 1280;

 private:
  void recognitionLoop(std::stop_token stop);
  void appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop);
  void flushRemaining(const std::stop_token& stop);
  void processWindow(const std::vector<float>& window, std::int64_t windowStartSample, bool isLastChunk,
                     const std::stop_token& stop);
  void trimLocked();
  void updateTranscriptionStateLocked(const std::string& text, float confidence, bool shouldConfirm,
                                      double receivedSeconds);
  void attemptErrorRecovery(const SlidingWindowAsrError& error);
  void resetDecoderForRecoveryLocked();
  // Throws std::bad_alloc when memory is exhausted.
  TdtDecoderState freshDecoderStateLocked() const;
  std::int64_t receivedSamplesLocked() const;

  const SlidingWindowAsrConfig config_;
  const std::int64_t chunkSamples_;
  const std::int64_t leftSamples_;
  const std::int64_t rightSamples_;
  AppLogger logger_{"SlidingWindowASR"};
  AudioConverter audioConverter_;
  AsyncStream<platform::audio::PCMBuffer> inputSequence_;

  mutable std::mutex mutex_;
  std::shared_ptr<AsrManager> asrManager_;
  std::jthread recognizerThread_;
  // The thread's stop source, kept while finish() has the thread moved out.
  std::stop_source recognizerStop_{std::nostopstate};
  bool recognitionStarted_ = false;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  std::vector<int> accumulatedTokens_;
  std::vector<int> accumulatedTokenTimestamps_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int processedChunks_ = 0;
  int failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  std::optional<VocabularyBoostingSession> vocabularyBoosting_;
  // Bumped by reset(): a window whose decoding straddles it is discarded.
  std::uint64_t generation_ = 0;
  // The stored update stream, shared with the termination handlers of the
  // streams handed out, which may outlive the recognizer.
  struct UpdateSlot {
    std::mutex mutex;
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>> stream;
    std::uint64_t id = 0;
  };
  std::shared_ptr<UpdateSlot> updates_ = std::make_shared<UpdateSlot>();
};

}  // namespace kestrelvox
