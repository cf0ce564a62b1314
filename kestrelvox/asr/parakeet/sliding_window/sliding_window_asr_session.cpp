#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_session.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrelvox {

namespace {

std::string sessionSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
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
  const std::string existing =
      "Stream already exists for source: " + sessionSourceName(source) + ". Returning existing stream.";
  std::promise<std::shared_ptr<SlidingWindowAsrManager>> started;
  {
    std::unique_lock lock(mutex_);
    if (const auto found = streams_.find(source); found != streams_.end()) {
      logger_.warning(existing);
      return found->second;
    }
    if (const auto starting = streamsStarting_.find(source); starting != streamsStarting_.end()) {
      const std::shared_future<std::shared_ptr<SlidingWindowAsrManager>> pending = starting->second;
      lock.unlock();
      std::shared_ptr<SlidingWindowAsrManager> stream = pending.get();
      logger_.warning(existing);
      return stream;
    }
    streamsStarting_.emplace(source, started.get_future().share());
  }
  try {
    std::shared_ptr<SlidingWindowAsrManager> stream = newStream(source, config);
    {
      std::lock_guard lock(mutex_);
      streams_[source] = stream;
      streamsStarting_.erase(source);
    }
    started.set_value(stream);
    return stream;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      streamsStarting_.erase(source);
    }
    started.set_exception(std::current_exception());
    throw;
  }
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
  const std::string existing =
      "Engine already exists for source: " + sessionSourceName(source) + ". Returning existing engine.";
  std::promise<std::shared_ptr<StreamingAsrManager>> loaded;
  {
    std::unique_lock lock(mutex_);
    if (const auto found = engines_.find(source); found != engines_.end()) {
      logger_.warning(existing);
      return found->second;
    }
    if (const auto loading = enginesLoading_.find(source); loading != enginesLoading_.end()) {
      const std::shared_future<std::shared_ptr<StreamingAsrManager>> pending = loading->second;
      lock.unlock();
      std::shared_ptr<StreamingAsrManager> engine = pending.get();
      logger_.warning(existing);
      return engine;
    }
    enginesLoading_.emplace(source, loaded.get_future().share());
  }
  try {
    std::shared_ptr<StreamingAsrManager> engine = newEngine(variant, source);
    {
      std::lock_guard lock(mutex_);
      engines_[source] = engine;
      enginesLoading_.erase(source);
    }
    loaded.set_value(engine);
    return engine;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      enginesLoading_.erase(source);
    }
    loaded.set_exception(std::current_exception());
    throw;
  }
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
