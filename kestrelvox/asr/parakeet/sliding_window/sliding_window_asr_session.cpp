#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_session.h"

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrelvox {

namespace {

std::string sessionSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

// The recognizer registered for `source`, else the one another caller is
// creating (waited for), else a new one from `make`. Sharing the creation in
// flight gives concurrent callers one recognizer, or the same error, and
// leaves nothing registered when it fails.
template <typename Recognizer, typename Make>
std::shared_ptr<Recognizer> registeredOrCreated(
    std::mutex& mutex, std::map<AudioSource, std::shared_ptr<Recognizer>>& registered,
    std::map<AudioSource, std::shared_future<std::shared_ptr<Recognizer>>>& inFlight, AudioSource source,
    const AppLogger& logger, const std::string& alreadyExists, Make make) {
  std::promise<std::shared_ptr<Recognizer>> created;
  {
    std::unique_lock lock(mutex);
    if (const auto found = registered.find(source); found != registered.end()) {
      logger.warning(alreadyExists);
      return found->second;
    }
    if (const auto pending = inFlight.find(source); pending != inFlight.end()) {
      const std::shared_future<std::shared_ptr<Recognizer>> awaited = pending->second;
      lock.unlock();
      std::shared_ptr<Recognizer> recognizer = awaited.get();
      logger.warning(alreadyExists);
      return recognizer;
    }
    inFlight.emplace(source, created.get_future().share());
  }
  try {
    std::shared_ptr<Recognizer> recognizer = make();
    {
      std::lock_guard lock(mutex);
      registered[source] = recognizer;
      inFlight.erase(source);
    }
    created.set_value(recognizer);
    return recognizer;
  } catch (...) {
    {
      std::lock_guard lock(mutex);
      inFlight.erase(source);
    }
    created.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession()
    : SlidingWindowAsrSession([](StreamingModelVariant variant) { return variant.createManager(); }) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(EngineFactory engineFactory)
    : engineFactory_(std::move(engineFactory)) {
  if (!engineFactory_) throw std::invalid_argument("SlidingWindowAsrSession needs an engine factory");
  logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
  std::promise<AsrModels> loaded;
  {
    std::unique_lock lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    if (modelsLoading_) {
      // Another call is loading the set: share its outcome rather than load
      // the same models a second time.
      const std::shared_future<AsrModels> loading = *modelsLoading_;
      lock.unlock();
      loading.get();
      return;
    }
    modelsLoading_ = loaded.get_future().share();
  }
  try {
    logger_.info("Loading ASR models for session...");
    const std::filesystem::path folder =
        AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    AsrModels models =
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt);
    {
      std::lock_guard lock(mutex_);
      loadedModels_ = models;
      modelsLoading_.reset();
    }
    loaded.set_value(std::move(models));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      modelsLoading_.reset();
    }
    loaded.set_exception(std::current_exception());
    throw;
  }
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  return registeredOrCreated(
      mutex_, streams_, streamsStarting_, source, logger_,
      "Stream already exists for source: " + sessionSourceName(source) + ". Returning existing stream.",
      [&] { return newStream(source, config); });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::newStream(AudioSource source,
                                                                            const SlidingWindowAsrConfig& config) {
  bool absent = false;
  {
    std::lock_guard lock(mutex_);
    absent = !loadedModels_;
  }
  if (absent) loadModels();
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(mutex_);
    models = loadedModels_;
  }
  // A cleanup that ran while the set loaded has dropped it again.
  if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
  logger_.info("Creating new stream for source: " + sessionSourceName(source));
  auto stream = std::make_shared<SlidingWindowAsrManager>(config);
  stream->loadModels(std::move(*models));
  stream->startStreaming(source);
  return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::shared_ptr<SlidingWindowAsrManager> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    if (found == streams_.end()) return;
    removed = std::move(found->second);
    streams_.erase(found);
  }
  logger_.info("Removed stream for source: " + sessionSourceName(source));
}

SlidingWindowAsrSession::StreamMap SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  return registeredOrCreated(
      mutex_, engines_, enginesLoading_, source, logger_,
      "Engine already exists for source: " + sessionSourceName(source) + ". Returning existing engine.",
      [&] { return newEngine(variant, source); });
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::newEngine(StreamingModelVariant variant,
                                                                        AudioSource source) {
  logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + sessionSourceName(source));
  std::shared_ptr<StreamingAsrManager> engine = engineFactory_(variant);
  if (!engine) throw std::logic_error("The engine factory built no engine for " + std::string(variant.displayName()));
  engine->loadModels();
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  const auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::shared_ptr<StreamingAsrManager> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    if (found == engines_.end()) return;
    removed = std::move(found->second);
    engines_.erase(found);
  }
  logger_.info("Removed engine for source: " + sessionSourceName(source));
}

void SlidingWindowAsrSession::cleanup() noexcept {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  StreamMap streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
  {
    std::lock_guard lock(mutex_);
    streams = streams_;
    engines = engines_;
  }
  // Recognizers are stopped outside the lock: cancelling waits for nothing,
  // but a reset may wait for a chunk being decoded.
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + sessionSourceName(source));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // The engine is dropped anyway; its models go with the last reference.
    }
    logger_.info("Reset engine for source: " + sessionSourceName(source));
  }
  // Whatever registered meanwhile goes too; the last references are
  // released outside the lock, since a stream joins its thread on the way.
  StreamMap droppedStreams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> droppedEngines;
  std::optional<AsrModels> droppedModels;
  {
    std::lock_guard lock(mutex_);
    droppedStreams.swap(streams_);
    droppedEngines.swap(engines_);
    droppedModels.swap(loadedModels_);
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace kestrelvox
