// StreamingNemotronAsrManager: construction, model loading (from a folder or
// through the model hub), buffering and chunking, finish, reset and cleanup.
// The work done on one chunk and the load-time encoder probe are in
// streaming_nemotron_asr_manager_pipeline.cpp.
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

#include <limits>

#include "kestrelvox/asr/streaming/encoder_cache_manager.h"
#include "kestrelvox/asr/streaming/streaming_asr_utils.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::NemotronStreaming;

namespace {

// A geometry the chunk pipeline cannot run (a chunk of no samples would be
// processed forever, a negative cache would be written out of bounds) fails
// the load, naming the metadata key.
void requireStreamableGeometry(const NemotronStreamingConfig& config) {
  const auto fail = [](const std::string& message) { throw ASRError::processingFailed("metadata.json: " + message); };
  const auto atLeastOne = [&](const char* key, std::int64_t value) {
    if (value < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(value));
  };
  atLeastOne("chunk_mel_frames", config.chunkMelFrames);
  atLeastOne("mel_features", config.melFeatures);
  atLeastOne("total_mel_frames", config.totalMelFrames);
  if (config.preEncodeCache < 0) {
    fail("pre_encode_cache must not be negative, got " + std::to_string(config.preEncodeCache));
  }
  if (config.totalMelFrames < config.preEncodeCache) {
    fail("total_mel_frames (" + std::to_string(config.totalMelFrames) + ") is below pre_encode_cache (" +
         std::to_string(config.preEncodeCache) + ")");
  }
  if (config.chunkMelFrames > std::numeric_limits<std::int64_t>::max() / NemotronStreamingConfig::hopSamples) {
    fail("chunk_mel_frames " + std::to_string(config.chunkMelFrames) + " is too large");
  }
  if (config.totalMelFrames > std::numeric_limits<std::int32_t>::max()) {
    fail("total_mel_frames " + std::to_string(config.totalMelFrames) + " does not fit the encoder's mel_length");
  }
  if (config.blankIdx < std::numeric_limits<std::int32_t>::min() ||
      config.blankIdx > std::numeric_limits<std::int32_t>::max()) {
    fail("blank_idx " + std::to_string(config.blankIdx) + " is not a 32-bit token id");
  }
}

}  // namespace

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(ml::ComputeUnits::cpuAndNeuralEngine))) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
  std::lock_guard lock(mutex_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& cacheRoot,
                                             const std::optional<ml::ModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
  std::lock_guard processing(processMutex_);
  if (configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = *configuration;
  }
  const fs::path root = cacheRoot.value_or(defaultModelsDirectory());
  const Repo repo = requestedChunkSize_.value_or(NemotronChunkSize::ms2240).repo();
  const fs::path folder = root / repo.folderName();
  ModelHub::loadWithRecovery(repo, root,
                             {names::encoderInt8File, names::decoderFile, names::jointFile, names::tokenizer},
                             std::nullopt, DownloadConfig::defaults(), progressHandler, [&] { loadFolder(folder); });
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard processing(processMutex_);
  loadFolder(folder);
}

void StreamingNemotronAsrManager::loadFolder(const fs::path& folder) {
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  NemotronStreamingConfig config = this->config();
  if (const fs::path metadata = folder / names::metadata; fs::exists(metadata)) {
    NemotronStreamingConfig read(metadata);
    requireStreamableGeometry(read);
    config = std::move(read);
    {
      std::lock_guard lock(mutex_);
      config_ = config;
    }
    logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                 std::to_string(config.chunkMelFrames) + " mel frames");
  }

  NemotronMelExtractor melExtractor{std::make_shared<AudioMelSpectrogram>(
                                        16000, config.melFeatures, 512, NemotronStreamingConfig::hopSamples, 400, 0.97f,
                                        1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive, false),
                                    config.melFeatures, NemotronStreamingConfig::hopSamples};
  const ml::ModelConfiguration configuration = mlConfiguration();
  {
    std::lock_guard lock(mutex_);
    melExtractor_ = std::move(melExtractor);
  }
  // Each model is stored as soon as it has loaded.
  const auto load = [&](const std::string& name, std::optional<ml::Model>& field) {
    ml::Model model = ml::Model::load(folder / name, configuration);
    std::lock_guard lock(mutex_);
    field = std::move(model);
  };
  load(names::encoderInt8File, encoder_);
  load(names::decoderFile, decoder_);
  load(names::jointFile, joint_);
  if (fs::exists(folder / names::decoderJointFile)) {
    load(names::decoderJointFile, decoderJoint_);
    logger_.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
  } else {
    // A fused model of another folder must never decode this folder's
    // encoder output.
    std::lock_guard lock(mutex_);
    decoderJoint_.reset();
  }
  auto tokenizer = std::make_shared<const Tokenizer>(folder / names::tokenizer);
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
  }

  StreamState state = makeStreamState(config);
  ml::Model encoder = [&] {
    std::lock_guard lock(mutex_);
    state_ = state;
    return *encoder_;
  }();
  // The probe stores nothing, so the state made above is still fresh after it.
  if (!encoderProducesNonZeroOutput(encoder, config, state)) {
    throw ASRError::encoderInstantiationFailed(
        "Nemotron int8 encoder returned all-zero output on a load-time probe \u2014 the ANE program did not "
        "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start "
        "failure; re-download or update the encoder model.");
  }
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::makeStreamState(
    const NemotronStreamingConfig& config) const {
  EncoderCacheManager::Caches caches =
      EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
  StreamState state;
  state.cacheChannel = std::move(caches.channel);
  state.cacheTime = std::move(caches.time);
  state.cacheLen = std::move(caches.len);
  // The encoder counts the first chunk's cache as one frame long.
  state.cacheLen.setValue(0, 1);
  const std::vector<std::int64_t> lstm{config.decoderLayers, 1, config.decoderHidden};
  state.hState = EncoderCacheManager::createZeroArray(lstm, ml::DataType::float32);
  state.cState = EncoderCacheManager::createZeroArray(lstm, ml::DataType::float32);
  state.lastToken = static_cast<std::int32_t>(config.blankIdx);
  return state;
}

void StreamingNemotronAsrManager::requireModels() const {
  if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

void StreamingNemotronAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Converted before the lock is taken: conversion is the slow part.
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronAsrManager::process(const platform::audio::PCMBuffer& buffer) {
  {
    std::lock_guard lock(mutex_);
    requireModels();
  }
  appendAudio(buffer);
  processBufferedAudio();
  return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  std::lock_guard processing(processMutex_);
  {
    std::lock_guard lock(mutex_);
    requireModels();
  }
  runChunkLoop();
}

void StreamingNemotronAsrManager::runChunkLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
      if (audioBuffer_.size() < chunkSamples) return;
      chunkScratch_.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
    processChunk(chunkScratch_);
  }
}

std::string StreamingNemotronAsrManager::finish() {
  std::lock_guard processing(processMutex_);
  std::vector<float> pending;
  std::int64_t chunkSamples = 0;
  {
    std::lock_guard lock(mutex_);
    requireModels();
    if (!tokenizer_) throw ASRError::notInitialized();
    pending = audioBuffer_;
    chunkSamples = config_.chunkSamples();
  }
  // Every complete chunk, then the rest padded; each chunk leaves the buffer
  // once it has been decoded.
  StreamingAsrUtils::processRemainingAudio(pending, chunkSamples,
                                           [&](std::span<const float> chunk) { processChunk(chunk); });
  std::lock_guard lock(mutex_);
  std::string text = transcript();
  lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
  accumulatedTokenTimings_.clear();
  accumulatedTokenIds_.clear();
  return text;
}

StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
  FinishResult result;
  result.text = finish();
  result.timings = lastFinishTokenTimings();
  return result;
}

void StreamingNemotronAsrManager::reset() {
  std::lock_guard processing(processMutex_);
  resetStream();
}

void StreamingNemotronAsrManager::resetStream() {
  NemotronStreamingConfig config;
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    config = config_;
  }
  try {
    StreamState state = makeStreamState(config);
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
    // Without fresh state a chunk fails with notInitialized rather than
    // continuing the previous stream.
    std::lock_guard lock(mutex_);
    state_.reset();
  }
}

void StreamingNemotronAsrManager::cleanup() noexcept {
  std::lock_guard processing(processMutex_);
  resetStream();
  {
    std::lock_guard lock(mutex_);
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    state_.reset();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::transcript() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return transcript();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimings_;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
  std::lock_guard lock(mutex_);
  return lastFinishTokenTimings_;
}

}  // namespace kestrelvox
