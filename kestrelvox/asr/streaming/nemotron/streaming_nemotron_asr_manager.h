#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_chunk_size.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_streaming_config.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/asr/streaming/streaming_asr_manager.h"
#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/multi_array.h"

// The English Nemotron cache-aware streaming transducer: 16 kHz audio cut
// into fixed chunks (2240, 1120 or 560 ms, as the loaded folder's geometry
// says), each run through a mel front end with a cache of the previous
// chunk's last frames, a stateful encoder and a greedy transducer decoder
// (a prediction network and a joint network, or one fused model doing both).
namespace kestrelvox {

// Thread-safe: every operation may be called from any thread. Operations
// that run the models (loading, processing, finish, reset, cleanup) run one at
// a time; appendAudio(), the setters and the getters may run while a chunk is
// being decoded. The partial callback is called on the thread that
// processes the chunk, without the recognizer's lock held, so it may call the
// getters.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
 public:
  // Encoder frames last 80 ms (eight mel hops), whatever the geometry.
  static constexpr double encoderFrameSeconds = 0.08;
  // Non-blank tokens emitted at one encoder frame before decoding moves on.
  static constexpr int maxSymbolsPerFrame = 10;

  // Without a configuration the models load with low-precision
  // accumulation allowed, on the CPU and Neural Engine. Loads nothing; the
  // geometry is the 2240 ms one until a folder says otherwise.
  explicit StreamingNemotronAsrManager(std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;
  StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
  StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

  // "Nemotron 0.6B (<config().chunkMs>ms)".
  std::string displayName() const override;
  NemotronStreamingConfig config() const;
  platform::ml::ModelConfiguration mlConfiguration() const;
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

  // loadModels(nullopt, nullopt).
  void loadModels() override;
  // Makes sure the requested chunk size's models (2240 ms when none was
  // requested) are in <cacheRoot>/<repository folder>, downloading what is
  // missing through the model hub (which also recovers from a damaged
  // cache), and loads them. The default cache root is the engine's models
  // directory. A given configuration replaces mlConfiguration() for this and
  // later loads.
  void loadModels(const std::optional<std::filesystem::path>& cacheRoot,
                  const std::optional<platform::ml::ModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler = {});
  // Loads a folder holding "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
  // "joint.mlmodelc", "tokenizer.json" and optionally "metadata.json" (the
  // geometry; without it the geometry in force stays) and
  // "decoder_joint.mlmodelc" (the fused model; without it a fused model of
  // an earlier load is dropped). Then probes the encoder and starts a fresh
  // stream state; the buffer, tokens and timings stay. Throws the errors of
  // the metadata, the models, the vocabulary and the probe;
  // ASRError::processingFailed naming the key for a geometry that cannot
  // stream (a chunk, mel or encoder frame count below 1, an encoder input
  // shorter than the pre-encode cache, a negative pre-encode cache, a blank
  // id outside 32 bits); ASRError::encoderInstantiationFailed when the
  // encoder answers the probe with zeros only.
  void loadModelsFrom(const std::filesystem::path& folder);

  // Converts the buffer to 16 kHz mono samples and appends them; processes
  // nothing and needs no models. A conversion error is passed on and nothing
  // is appended.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  // appendAudio(), then processBufferedAudio(). Always returns the empty
  // text; the transcript comes through the callback, getPartialTranscript()
  // and finish().
  std::string process(const platform::audio::PCMBuffer& buffer);
  // Decodes every complete chunk of the buffer. A chunk leaves the buffer
  // only once it has been decoded; a chunk that fails leaves the recognizer
  // (buffer, caches, decoder state, tokens, timings) as it was before it, so
  // running again decodes it once. Throws ASRError::notInitialized before
  // the models are loaded.
  void processBufferedAudio() override;
  // Decodes every complete chunk and then the rest zero-padded to one chunk,
  // and returns the text of the utterance; its timings become
  // lastFinishTokenTimings and the tokens and timings are emptied. The stream
  // state and the time line carry on into the next utterance. Throws
  // ASRError::notInitialized without the models or the vocabulary; a failing
  // chunk propagates with everything not yet decoded still buffered.
  std::string finish() override;
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  // finish() and the timings of the utterance it returned.
  FinishResult finishWithTokenTimings();
  // Empties the buffer, tokens, timings and finished timings, restarts the
  // time line and the stream state. The callback, models and configuration
  // stay. Never fails (a failing state re-creation is logged).
  void reset() override;
  // reset(), then releases the models, vocabulary, mel front end and stream
  // state. The callback and both configurations stay.
  void cleanup() noexcept override;

  void setPartialCallback(PartialTranscriptCallback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  // The text of the tokens since the last finish or reset; empty without a
  // vocabulary.
  std::string getPartialTranscript() const override;
  std::vector<TokenTiming> getTokenTimings() const;
  std::vector<TokenTiming> lastFinishTokenTimings() const;

 private:
  struct StreamState {
    platform::ml::MultiArray cacheChannel;
    platform::ml::MultiArray cacheTime;
    platform::ml::MultiArray cacheLen;
    platform::ml::MultiArray melCache;  // null after a reset
    platform::ml::MultiArray hState;
    platform::ml::MultiArray cState;
    std::int32_t lastToken = 0;
  };
  // The models a chunk runs, taken under the lock.
  struct Models {
    platform::ml::Model encoder;
    platform::ml::Model decoder;
    platform::ml::Model joint;
    std::optional<platform::ml::Model> decoderJoint;
  };
  struct ChunkInputs {
    Models models;
    NemotronMelExtractor melExtractor;
    NemotronStreamingConfig config;
    std::shared_ptr<const Tokenizer> tokenizer;
    StreamState state;
    std::int64_t absoluteFrameBase = 0;
  };
  // What one chunk produced; stored only once all of it succeeded.
  struct ChunkOutcome {
    StreamState state;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> timings;
    std::int64_t frames = 0;
  };

  // Expect processMutex_ held.
  void loadFolder(const std::filesystem::path& folder);
  StreamState makeStreamState(const NemotronStreamingConfig& config) const;
  bool encoderProducesNonZeroOutput(const platform::ml::Model& encoder, const NemotronStreamingConfig& config,
                                    const StreamState& state) const;
  void runChunkLoop();
  // Decodes one chunk of config().chunkSamples() samples and then drops up
  // to that many samples from the head of the buffer.
  void processChunk(std::span<const float> samples);
  ChunkOutcome runChunk(std::span<const float> samples, const ChunkInputs& inputs) const;
  void resetStream();

  // Expect mutex_ held.
  void requireModels() const;
  std::string transcript() const;

  const AppLogger logger_{"NemotronStreaming"};
  const AudioConverter audioConverter_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  // Serialises the operations that run models or replace the stream state;
  // taken before mutex_.
  std::mutex processMutex_;
  std::vector<float> chunkScratch_;  // guarded by processMutex_

  // Guards everything below.
  mutable std::mutex mutex_;
  platform::ml::ModelConfiguration mlConfiguration_;
  NemotronStreamingConfig config_;
  std::optional<NemotronMelExtractor> melExtractor_;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
  std::optional<platform::ml::Model> joint_;
  std::optional<platform::ml::Model> decoderJoint_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<StreamState> state_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::int64_t absoluteFrameBase_ = 0;
  PartialTranscriptCallback partialCallback_;
};

}  // namespace kestrelvox
