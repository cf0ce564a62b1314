#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/asr/streaming/rnnt_decoder.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"

// The streaming recognizer of the end-of-utterance transducer: a cache-aware
// streaming encoder, an RNN-T decoder that also emits an end-of-utterance
// token, and a vocabulary, published in three chunk sizes. Besides the text
// it reports when the speaker has finished an utterance.
namespace kestrelvox {

// The geometry of one published chunk size. Behaves like a closed
// enumeration: its values are the three constants, compared by case.
class StreamingChunkSize {
 public:
  enum class Kind : int { ms160, ms320, ms1280 };

  constexpr explicit StreamingChunkSize(Kind kind) : kind_(kind) {}
  static const StreamingChunkSize ms160, ms320, ms1280;

  constexpr Kind kind() const { return kind_; }

  // 16 kHz samples given to the encoder per chunk.
  constexpr int chunkSamples() const { return pick(2560, 10080, 20480); }
  // Mel frames one full chunk yields.
  constexpr int melFrames() const { return pick(17, 64, 129); }
  // The chunk's audio length (chunkSamples / 16): 630 for ms320, whose name
  // follows its model folder.
  constexpr int durationMs() const { return pick(160, 630, 1280); }
  // Samples the audio advances between chunks; consecutive chunks overlap by
  // the rest of the chunk.
  constexpr int shiftSamples() const { return pick(chunkSamples() / 2, 5120, 20480); }
  // Leading encoder frames of each chunk that are decoded.
  constexpr int validOutputLen() const { return pick(2, 4, 16); }
  // Frames of the mel pre-cache fed back to the encoder.
  constexpr int preCacheSize() const { return pick(16, 9, 16); }
  // Length of one decoded encoder frame in milliseconds (40, 80, 80):
  // shiftSamples * 1000 / (validOutputLen * 16000), rounded half away from
  // zero.
  int frameDurationMs() const;
  // "160ms", "320ms", "1280ms": the last component of the repository folder.
  std::string modelSubdirectory() const;
  Repo repo() const;

  constexpr bool operator==(const StreamingChunkSize&) const = default;

 private:
  constexpr int pick(int a, int b, int c) const { return kind_ == Kind::ms160 ? a : kind_ == Kind::ms320 ? b : c; }
  Kind kind_;
};

inline constexpr StreamingChunkSize StreamingChunkSize::ms160{Kind::ms160};
inline constexpr StreamingChunkSize StreamingChunkSize::ms320{Kind::ms320};
inline constexpr StreamingChunkSize StreamingChunkSize::ms1280{Kind::ms1280};

// Thread-safe: every operation may be called from any thread. Operations
// that run the models (loading, processing, finish, reset, cleanup) run one at
// a time; appendAudio(), injectSilence(), the setters and the getters may run
// while a chunk is being decoded (appended samples join the buffer and the
// running loop picks them up). The callbacks are called on the thread that
// processes the chunk, without the recognizer's lock held, so they may call
// its getters.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
 public:
  // Receives the whole transcript when an end of utterance is confirmed.
  using EouCallback = std::function<void(const std::string& transcript)>;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melBins = 128;
  // Names inside a chunk size's model folder.
  static inline const std::string fusedModelFile = "decoder_joint_decision_fused.mlmodelc";
  static inline const char* const fusedEnvironmentVariable = "KESTREL_EOU_FUSED";

  // Models, vocabulary and encoder state stay absent until a load.
  explicit StreamingEouAsrManager(platform::ml::ModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);
  ~StreamingEouAsrManager() override;
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  // "Parakeet EOU 120M (<durationMs>ms)".
  std::string displayName() const override;

  // loadModels(nullopt, nullopt).
  void loadModels() override;
  // Fetches what the local cache lacks through the model hub (with its
  // recovery from a damaged cache) and loads the chunk size's models from
  // <baseFolder>/<repository folder>. The default base folder is
  // defaultBaseFolder(), so with it the repository folder's own
  // "parakeet-eou-streaming" component appears twice in the path. A given
  // configuration replaces configuration() first, and stays even when the
  // load then fails.
  void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                  const std::optional<platform::ml::ModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler = {});
  // Loads the models of a folder that already holds them; no download.
  // Replaces the decoder (zero state) and the encoder state and empties the
  // audio buffer; accumulated tokens, timestamps, counters and the
  // end-of-utterance state stay. With KESTREL_EOU_FUSED exactly "1" and the
  // fused model in the folder, each decoding step runs that one model.
  // Errors of the model loads and of the vocabulary propagate; models loaded
  // before the failing step stay.
  void loadModelsFrom(const std::filesystem::path& folder);

  // <data home>/Kestrelvox/Models/parakeet-eou-streaming.
  static std::filesystem::path defaultBaseFolder();

  // Converts the buffer to 16 kHz mono samples and appends them; decodes
  // nothing. A conversion error is passed on and nothing is appended.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  // appendAudio(), then the chunk loop. Always returns the empty text: the
  // text reaches the caller through the callbacks, getPartialTranscript()
  // and finish().
  std::string process(const platform::audio::PCMBuffer& buffer);
  // Decodes chunk after chunk while at least one chunk is buffered, each
  // advancing the buffer by the chunk size's shift. A chunk that fails stops
  // the loop and leaves the recognizer (buffer, encoder caches, decoder,
  // tokens, counters) exactly as it was before it, so running the loop again
  // decodes it once. Throws ASRError::notInitialized without models.
  void processBufferedAudio() override;
  // Decodes every complete chunk, then the rest of the buffer zero-padded to
  // chunks until all of it has been decoded, and returns the transcript,
  // emptying the token, timestamp and end-of-utterance lists (kept, and the
  // empty text returned, without a vocabulary). Counters, encoder caches,
  // decoder state and the end-of-utterance state carry on. A failing chunk
  // propagates before anything is emptied.
  std::string finish() override;
  // Starts a new stream: empties the buffer and every accumulated list,
  // clears the counters and the end-of-utterance state and zeroes the
  // encoder and decoder state. Models, vocabulary, callbacks, configuration,
  // debounce and debug flag stay. Never fails.
  void reset() override;
  // reset(), then releases models, vocabulary, decoder and encoder state.
  // Callbacks stay set.
  void cleanup() noexcept override;

  // Appends `seconds` of zero samples (seconds * 16000, truncated); decodes
  // nothing. A negative or non-finite duration appends nothing. Throws
  // std::length_error for more samples than a buffer can hold.
  void injectSilence(double seconds);

  void setEouCallback(EouCallback callback);
  // Both store the partial-transcript callback, called after every chunk
  // that yields tokens with the whole transcript.
  void setPartialCallback(PartialTranscriptCallback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

  // The transcript of the accumulated tokens; empty without a vocabulary.
  std::string getPartialTranscript() const override;
  std::vector<std::int64_t> getTokenTimestampsMs() const override;
  std::vector<std::string> getRawTokenStrings() const override;
  std::vector<std::int64_t> getEouTimestampsMs() const override;

  // Writes {"mel_features": [...], "count": n} (pretty printed) with every
  // chunk's features collected since the last reset (each chunk band-major;
  // none unless debugFeatures()), replacing the file. Serialization and file
  // errors propagate.
  void saveDebugFeatures(const std::filesystem::path& file) const;

  platform::ml::ModelConfiguration configuration() const;
  void setConfiguration(const platform::ml::ModelConfiguration& configuration);
  std::int64_t eouDebounceMs() const;
  void setEouDebounceMs(std::int64_t milliseconds);
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }
  // True from the confirmation of an end of utterance until reset().
  bool eouDetected() const;

 private:
  struct EncoderState {
    platform::ml::MultiArray preCache;
    platform::ml::MultiArray channel;
    platform::ml::MultiArray time;
    platform::ml::MultiArray length;
  };
  // What one chunk reads, taken under the lock before its models run.
  struct ChunkInputs {
    platform::ml::Model encoder;
    EncoderState state;
    std::shared_ptr<RnntDecoder> decoder;
  };
  // What one chunk produced, stored under the lock only once all of it
  // succeeded.
  struct ChunkOutcome {
    EncoderState state;
    DecodeResult decoded;
    std::vector<float> features;
  };
  // Callbacks to run, with their text, once the lock is released.
  struct Notifications {
    PartialTranscriptCallback partial;
    EouCallback eou;
    std::string text;
    void deliver() const;
  };

  // The operations below expect processMutex_ held.
  void loadFolder(const std::filesystem::path& folder);
  EncoderState makeEncoderState() const;
  void runChunkLoop();
  // Decodes `chunk` (exactly chunkSamples) and then drops up to `consume`
  // samples from the head of the buffer.
  void processChunk(std::span<const float> chunk, std::size_t consume);
  ChunkOutcome runChunk(std::span<const float> chunk, const ChunkInputs& inputs);
  void resetStream();

  // Expect mutex_ held.
  ChunkInputs chunkInputs() const;
  Notifications commit(ChunkOutcome& outcome);
  std::string transcript() const;

  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  const AppLogger logger_{"StreamingEOU"};
  const AudioConverter audioConverter_;

  // Serialises the operations that run models or replace the streaming
  // state; taken before mutex_.
  std::mutex processMutex_;
  // Guarded by processMutex_.
  AudioMelSpectrogram melProcessor_;
  AudioMelSpectrogram::FlatResult melScratch_;
  std::vector<float> chunkScratch_;

  // Guards everything below.
  mutable std::mutex mutex_;
  platform::ml::ModelConfiguration configuration_;
  std::int64_t eouDebounceMs_;
  std::optional<platform::ml::Model> streamingEncoder_;
  std::optional<platform::ml::Model> decoder_;
  std::optional<platform::ml::Model> joint_;
  std::shared_ptr<RnntDecoder> rnntDecoder_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<EncoderState> encoderState_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
  std::vector<std::string> accumulatedRawTokenStrings_;
  std::vector<std::int64_t> accumulatedEouTimestampsMs_;
  std::vector<float> debugFeatureBuffer_;
  std::int64_t processedChunks_ = 0;
  std::int64_t totalSamplesProcessed_ = 0;
  bool eouDetected_ = false;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  EouCallback eouCallback_;
  PartialTranscriptCallback partialCallback_;
};

}  // namespace kestrelvox

template <>
struct std::hash<kestrelvox::StreamingChunkSize> {
  std::size_t operator()(const kestrelvox::StreamingChunkSize& size) const noexcept {
    return std::hash<int>()(static_cast<int>(size.kind()));
  }
};
