// StreamingEouAsrManager: chunk sizes, construction, model loading, the
// encoder state, reset, cleanup and the accessors. The chunk pipeline is in
// streaming_eou_asr_manager_pipeline.cpp.
#include "kestrelvox/asr/streaming/eou/streaming_eou_asr_manager.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kestrelvox/asr/streaming/encoder_cache_manager.h"
#include "kestrelvox/asr/streaming/streaming_asr_utils.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

int StreamingChunkSize::frameDurationMs() const {
  const float milliseconds =
      static_cast<float>(shiftSamples()) * 1000.0f / (static_cast<float>(validOutputLen()) * static_cast<float>(16000));
  return static_cast<int>(std::lround(milliseconds));
}

std::string StreamingChunkSize::modelSubdirectory() const {
  switch (kind_) {
    case Kind::ms160: return "160ms";
    case Kind::ms320: return "320ms";
    case Kind::ms1280: return "1280ms";
  }
  return {};
}

Repo StreamingChunkSize::repo() const {
  switch (kind_) {
    case Kind::ms160: return Repo::parakeetEou160;
    case Kind::ms320: return Repo::parakeetEou320;
    case Kind::ms1280: return Repo::parakeetEou1280;
  }
  return Repo::parakeetEou160;
}

StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      // 128 bins, FFT 512, hop 160, window 400 (symmetric Hann), pre-emphasis
      // 0.97, additive log floor 2^-24, 0 to 8000 Hz.
      melProcessor_(sampleRate, melBins, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

fs::path StreamingEouAsrManager::defaultBaseFolder() { return defaultModelsDirectory() / "parakeet-eou-streaming"; }

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt); }

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& baseFolder,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
  std::lock_guard processing(processMutex_);
  if (configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = *configuration;
  }
  const fs::path base = baseFolder.value_or(defaultBaseFolder());
  const Repo repo = chunkSize_.repo();
  const fs::path folder = base / repo.folderName();
  ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                             DownloadConfig::defaults(), progressHandler, [&] { loadFolder(folder); });
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard processing(processMutex_);
  loadFolder(folder);
}

void StreamingEouAsrManager::loadFolder(const fs::path& folder) {
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  const ml::ModelConfiguration configuration = this->configuration();
  // Each model is stored as soon as it has loaded.
  const auto load = [&](const std::string& name, std::optional<ml::Model>& field) {
    ml::Model model = ml::Model::load(folder / name, configuration);
    std::lock_guard lock(mutex_);
    field = model;
    return model;
  };
  load(ModelNames::ParakeetEOU::encoderFile, streamingEncoder_);
  ml::Model decoder = load(ModelNames::ParakeetEOU::decoderFile, decoder_);
  ml::Model joint = load(ModelNames::ParakeetEOU::jointFile, joint_);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = tokenizer;
  }

  // Exactly "1": the switch is opt-in, and words such as "true" leave it off.
  std::optional<ml::Model> fused;
  const char* fusedSwitch = std::getenv(fusedEnvironmentVariable);
  if (fusedSwitch != nullptr && std::strcmp(fusedSwitch, "1") == 0) {
    const fs::path fusedBundle = folder / fusedModelFile;
    if (fs::exists(fusedBundle)) {
      fused = ml::Model::load(fusedBundle, configuration);
      logger_.info("KESTREL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger_.warning("KESTREL_EOU_FUSED=1 set but " + fusedModelFile + " not found in " + folder.string() +
                      "; using reference decoder+joint path");
    }
  }
  auto rnntDecoder = std::make_shared<RnntDecoder>(std::move(decoder), std::move(joint), std::move(fused));
  EncoderState state = makeEncoderState();
  {
    std::lock_guard lock(mutex_);
    rnntDecoder_ = std::move(rnntDecoder);
    encoderState_ = std::move(state);
    audioBuffer_.clear();
  }
  logger_.info("Models loaded successfully.");
}

StreamingEouAsrManager::EncoderState StreamingEouAsrManager::makeEncoderState() const {
  EncoderState state;
  state.preCache = EncoderCacheManager::createZeroArray({1, melBins, chunkSize_.preCacheSize()}, ml::DataType::float32);
  EncoderCacheManager::Caches caches =
      EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  state.channel = std::move(caches.channel);
  state.time = std::move(caches.time);
  state.length = std::move(caches.len);
  return state;
}

void StreamingEouAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Converted before the lock is taken: conversion is the slow part.
  std::vector<float> samples;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const double samples = std::trunc(seconds * static_cast<double>(sampleRate));
  std::lock_guard lock(mutex_);
  const auto room = static_cast<double>(audioBuffer_.max_size() - audioBuffer_.size());
  if (samples >= room) throw std::length_error("injectSilence: too many samples for the audio buffer");
  audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(samples), 0.0f);
}

void StreamingEouAsrManager::reset() {
  std::lock_guard processing(processMutex_);
  resetStream();
}

void StreamingEouAsrManager::resetStream() {
  std::optional<EncoderState> state;
  try {
    state = makeEncoderState();
  } catch (const std::exception& error) {
    // The recognizer stays usable for a stream only with fresh caches; a
    // chunk then fails with notInitialized instead of running on old ones.
    logger_.error(std::string("Failed to reset encoder state: ") + error.what());
  }
  std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  debugFeatureBuffer_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  if (state) {
    encoderState_ = std::move(state);
  } else {
    encoderState_.reset();
  }
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::cleanup() noexcept {
  std::lock_guard processing(processMutex_);
  resetStream();
  {
    std::lock_guard lock(mutex_);
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    encoderState_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setEouCallback(EouCallback callback) {
  std::lock_guard lock(mutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

std::string StreamingEouAsrManager::transcript() const {
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  return transcript();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
  std::lock_guard lock(mutex_);
  return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
  std::lock_guard lock(mutex_);
  return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
  nlohmann::json document = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    document["mel_features"] = debugFeatureBuffer_;
  }
  const std::size_t count = document["mel_features"].size();
  document["count"] = count;
  platform::sys::writeFileAtomically(file, platform::sys::dumpJson(document, 2));
  logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void StreamingEouAsrManager::setConfiguration(const ml::ModelConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = configuration;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard lock(mutex_);
  return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
  std::lock_guard lock(mutex_);
  eouDebounceMs_ = milliseconds;
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(mutex_);
  return eouDetected_;
}

}  // namespace kestrelvox
