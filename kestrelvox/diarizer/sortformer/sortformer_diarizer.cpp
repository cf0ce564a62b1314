#include "kestrelvox/diarizer/sortformer/sortformer_diarizer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/diarizer/sortformer/sortformer_feature_loader.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t F = SortformerConfig::melFeatures;
constexpr std::int64_t K = SortformerConfig::subsamplingFactor;
constexpr std::int64_t H = SortformerConfig::melStride;
constexpr std::int64_t W = SortformerConfig::melWindow;
constexpr std::int64_t kFFT = 512;
constexpr float kPreemphasis = 0.97f;

DiarizerTimelineConfig withModelSlots(DiarizerTimelineConfig config) {
  config.numSpeakers = SortformerConfig::numSpeakers;
  return config;
}

std::string whoText(const std::optional<std::string>& name) {
  return name ? "named '" + *name + "'" : std::string("(no name)");
}

// The chunk's own embeddings: the first chunkLength rows, never more than
// the model returned.
std::span<const float> trimmedEmbeddings(const SortformerModels::MainModelOutput& out) {
  const auto rows = static_cast<std::int64_t>(out.chunkEmbeddings.size()) / D;
  const std::int64_t kept = std::clamp<std::int64_t>(out.chunkLength, 0, rows);
  return std::span<const float>(out.chunkEmbeddings).first(static_cast<std::size_t>(kept * D));
}

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : config_(config),
      logger_("SortformerDiarizerPipeline"),
      timeline_(std::make_shared<DiarizerTimeline>(withModelSlots(timelineConfig))),
      state_(config),
      stateUpdater_(config),
      melSpectrogram_(16000, 128, kFFT, H, W, kPreemphasis, 1, 5.9604645e-8f,
                      AudioMelSpectrogram::LogFloorMode::additive, false) {
  resetMelStreamLocked();
}

// ---- Models and properties ----

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ml::ComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
  validateConfigMatch(models);
  const double seconds = models.compilationDuration();
  {
    std::lock_guard guard(mutex_);
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  logger_.info("Sortformer initialized in " + platform::sys::formatFixed(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  validateConfigMatch(models);
  std::lock_guard guard(mutex_);
  models_ = std::move(models);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
  const auto embedded = models.embeddedConfig();
  if (!embedded) return;
  const auto& c = config_;
  if (embedded->chunkLen == c.chunkLen && embedded->chunkLeftContext == c.chunkLeftContext &&
      embedded->chunkRightContext == c.chunkRightContext && embedded->fifoLen == c.fifoLen &&
      embedded->spkcacheLen == c.spkcacheLen) {
    return;
  }
  const auto sizes = [](std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifo,
                        std::int64_t cache) {
    return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
           ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifo) +
           ", spkcacheLen=" + std::to_string(cache) + ")";
  };
  logger_.error(
      "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect and "
      "much slower diarization. diarizer" +
      sizes(c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen) + " vs model" +
      sizes(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
            embedded->spkcacheLen) +
      ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(mutex_);
  return state_;
}
bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(mutex_);
  return models_.has_value();
}
std::int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(mutex_);
  return numFramesProcessed_;
}
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard guard(mutex_);
  return timeline_;
}

// ---- Resets ----

void SortformerDiarizer::resetMelStreamLocked() {
  featureBuffer_.clear();
  startFeat_ = 0;
  lastAudioSample_ = 0;
  melFramesEmitted_ = 0;
  melInputExhausted_ = false;
  warnedDroppedAudio_ = false;
  realSamplesReceived_ = 0;
  audioBuffer_.assign(static_cast<std::size_t>(kFFT / 2), 0.0f);
}

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  {
    auto guard = timeline_->lock();
    timeline_->_resetUnlocked(keepingSpeakers);
  }
  featureBuffer_.reserve(static_cast<std::size_t>((config_.chunkMelFrames() + config_.coreFrames()) * F));
}

void SortformerDiarizer::reset() {
  std::lock_guard guard(mutex_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard guard(mutex_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

// ---- Streaming front end ----

namespace {

// Before any state changes: NaN would reach every mel frame it touches and
// the model would answer with no speaker at all.
void refuseNonFinite(std::span<const float> samples) {
  if (auto problem = nonFiniteSampleProblem(samples)) throw SortformerError::invalidAudioData(*problem);
}

}  // namespace

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  refuseNonFinite(samples);
  if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(SortformerConfig::sampleRate)) {
    return std::vector<float>(samples.begin(), samples.end());
  }
  if (samples.empty()) return {};
  return AudioConverter(static_cast<double>(SortformerConfig::sampleRate)).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::intakeLocked(std::span<const float> samples) {
  if (melInputExhausted_) {
    if (!warnedDroppedAudio_) {
      logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
      warnedDroppedAudio_ = true;
    }
    return;
  }
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  preprocessAudioToFeaturesLocked();
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
  if (melInputExhausted_ || realSamplesReceived_ < W / 2) return;
  const std::int64_t available = (realSamplesReceived_ - W / 2) / H + 1 - melFramesEmitted_;
  if (available > 0) emitMelFramesLocked(available);
}

void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
  melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded,
                                        count, melScratch_);
  featureBuffer_.insert(featureBuffer_.end(), melScratch_.mel.begin(),
                        melScratch_.mel.begin() + static_cast<std::ptrdiff_t>(count * F));
  const auto consumed = std::min<std::size_t>(static_cast<std::size_t>(count * H), audioBuffer_.size());
  if (consumed > 0) lastAudioSample_ = audioBuffer_[consumed - 1];
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
  if (melInputExhausted_) return;
  melInputExhausted_ = true;
  const std::int64_t N = realSamplesReceived_;
  if (N <= 0) return;
  const std::int64_t total = (N + kFFT - W) / H + 1;
  const std::int64_t remaining = total - melFramesEmitted_;
  if (remaining <= 0) return;
  // Padding whose pre-emphasised value is zero: each sample 0.97 times the
  // one before it.
  float value = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
  for (std::int64_t j = 0; j < kFFT / 2; ++j) {
    value *= kPreemphasis;
    audioBuffer_.push_back(value);
  }
  emitMelFramesLocked(remaining);
}

std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::peekNextChunkFeaturesLocked() const {
  const std::int64_t core = config_.coreFrames();
  const std::int64_t leftMel = K * config_.chunkLeftContext;
  const std::int64_t rightMel = K * config_.chunkRightContext;
  const std::int64_t frames = static_cast<std::int64_t>(featureBuffer_.size()) / F;
  const std::int64_t m = startFeat_;
  const std::int64_t e = std::min(frames, m + core);
  if (m >= e) return std::nullopt;
  if (frames < e + rightMel) return std::nullopt;
  ChunkFeatures chunk;
  chunk.leftOffset = std::min(m, leftMel);
  const std::int64_t first = m - chunk.leftOffset;
  const std::int64_t last = e + rightMel;
  chunk.mel.assign(featureBuffer_.begin() + first * F, featureBuffer_.begin() + last * F);
  chunk.melLength = last - first;
  chunk.end = e;
  return chunk;
}

void SortformerDiarizer::consumeChunkFeaturesLocked(const ChunkFeatures& chunk) {
  const std::int64_t leftMel = K * config_.chunkLeftContext;
  startFeat_ = chunk.end;
  const std::int64_t drop = chunk.end - leftMel;
  if (drop >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * F);
    startFeat_ -= drop;
  }
}

// ---- Chunks ----

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> mel, std::int64_t melLength,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
  const auto out = models_->runMainModel(mel, melLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                         state_.fifoLength, config_);
  return stateUpdater_.streamingUpdate(state_, trimmedEmbeddings(out), out.predictions, leftContext, rightContext);
}

SortformerDiarizer::ChunkRun SortformerDiarizer::makeStreamingChunkLocked(const std::stop_token& stop) {
  if (!models_) throw SortformerError::notInitialized();
  ChunkRun run;
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t frames = 0;
  try {
    while (auto chunk = peekNextChunkFeaturesLocked()) {
      checkCancellation(stop);
      // The left context this chunk carries (none for a stream's first).
      const std::int64_t leftContext = (chunk->leftOffset + K / 2) / K;
      const auto result = runChunkLocked(chunk->mel, chunk->melLength, leftContext, config_.chunkRightContext);
      consumeChunkFeaturesLocked(*chunk);
      confirmed.insert(confirmed.end(), result.confirmed.begin(), result.confirmed.end());
      frames += result.confirmedFrameCount();
      tentative = result.tentative;
      ++diarizerChunkIndex_;
    }
  } catch (...) {
    run.error = std::current_exception();
  }
  if (!confirmed.empty()) {
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / S;
    run.chunk = DiarizerChunkResult(numFramesProcessed_, std::move(confirmed), frames, std::move(tentative),
                                    tentativeFrames);
  }
  return run;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::addChunkLocked(const DiarizerChunkResult& chunk) {
  numFramesProcessed_ += chunk.finalizedFrameCount;
  auto guard = timeline_->lock();
  return timeline_->_addChunkUnlocked(chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked(const std::stop_token& stop) {
  auto run = makeStreamingChunkLocked(stop);
  std::optional<DiarizerTimelineUpdate> update;
  // Chunks that ran are delivered even when a later one failed: their audio
  // is consumed, and dropping them would shift every later turn.
  if (run.chunk) update = addChunkLocked(*run.chunk);
  if (run.error) std::rethrow_exception(run.error);
  return update;
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  const auto normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(mutex_);
  intakeLocked(normalized);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::stop_token stop) {
  const auto normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(mutex_);
  if (melInputExhausted_) {
    intakeLocked(normalized);  // dropped, with the one warning
    return std::nullopt;
  }
  intakeLocked(normalized);
  return processLocked(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
  std::lock_guard guard(mutex_);
  if (!models_) throw SortformerError::notInitialized();
  if (finalized_) return std::nullopt;
  padAndEmitRemainingMelLocked();

  auto run = makeStreamingChunkLocked(stop);
  if (run.error) {
    if (run.chunk) addChunkLocked(*run.chunk);
    std::rethrow_exception(run.error);
  }
  std::vector<float> all;
  std::vector<float> last;
  if (run.chunk) {
    all = std::move(run.chunk->finalizedPredictions);
    numFramesProcessed_ += run.chunk->finalizedFrameCount;
    last = std::move(run.chunk->tentativePredictions);
  } else {
    last = timeline_->tentativePredictions();
  }
  all.insert(all.end(), last.begin(), last.end());
  numFramesProcessed_ += static_cast<std::int64_t>(last.size()) / S;
  std::optional<DiarizerTimelineUpdate> update;
  if (!all.empty()) update = timeline_->addPredictions(all, {});
  {
    auto timelineGuard = timeline_->lock();
    timeline_->_finalizeUnlocked();
  }
  finalized_ = true;
  return update;
}

// ---- Whole recordings ----

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
  const auto normalized = normalizeSamples(samples, sourceSampleRate);
  std::lock_guard guard(mutex_);
  return processCompleteLocked(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback,
                                                                      std::stop_token stop) {
  const auto samples = AudioConverter(static_cast<double>(SortformerConfig::sampleRate))
                           .resampleAudioFile(audioFileURL, [](const std::string& problem) {
                             throw SortformerError::invalidAudioData(problem);
                           });
  std::lock_guard guard(mutex_);
  return processCompleteLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback, const std::stop_token& stop) {
  if (!models_) throw SortformerError::notInitialized();
  const bool keep = keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  SortformerFeatureLoader loader(config_, samples);
  std::vector<float> all;
  std::vector<float> last;
  std::int64_t chunks = 0;
  const auto total = static_cast<std::int64_t>(samples.size());
  while (auto chunk = loader.next()) {
    checkCancellation(stop);
    const std::int64_t leftContext = (chunk->leftOffset + K / 2) / K;
    const std::int64_t rightContext = (chunk->rightOffset + K - 1) / K;
    const auto result = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
    all.insert(all.end(), result.confirmed.begin(), result.confirmed.end());
    last = result.tentative;
    ++chunks;
    ++diarizerChunkIndex_;
    if (progressCallback) {
      progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * H), total, chunks);
    }
  }
  numFramesProcessed_ = static_cast<std::int64_t>(all.size() + last.size()) / S;
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
              << ", totalProbs=" << (all.size() + last.size()) << ", totalFrames=" << numFramesProcessed_ << '\n'
              << std::flush;
  }
  timeline_->rebuild(all, last, keep, finalizeOnCompletion);
  return timeline_;
}

// ---- Enrolment ----

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName,
                                                                   std::stop_token stop) {
  const std::string who = whoText(name);
  if (audio.empty()) {
    logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
    return nullptr;
  }
  const auto normalized = normalizeSamples(audio, sourceSampleRate);
  std::lock_guard guard(mutex_);
  return enrollSpeakerLocked(normalized, name, overwritingAssignedSpeakerName, who, stop);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerLocked(std::span<const float> samples,
                                                                         const std::optional<std::string>& name,
                                                                         bool overwritingAssignedSpeakerName,
                                                                         const std::string& who,
                                                                         const std::stop_token& stop) {
  if (!models_) throw SortformerError::notInitialized();
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  std::set<std::int64_t> keep;
  {
    auto timelineGuard = timeline_->lock();
    timeline_->_resetUnlocked(true);
  }
  for (const auto& [slot, speaker] : timeline_->speakers()) keep.insert(slot);
  const auto keepOnly = [this, &keep] {
    timeline_->resetKeepingSpeakersWhere([&keep](const DiarizerSpeaker& s) { return keep.contains(s.index()); });
  };
  const auto leave = [this] {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
  };

  resetMelStreamLocked();
  diarizerChunkIndex_ = 0;
  realSamplesReceived_ = static_cast<std::int64_t>(samples.size());
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  padAndEmitRemainingMelLocked();

  std::shared_ptr<DiarizerSpeaker> result;
  try {
    std::map<std::int64_t, std::int64_t> frames;
    std::optional<DiarizerTimelineUpdate> last;
    while (auto update = processLocked(stop)) {
      for (const auto& s : update->finalizedSegments) frames[s.speakerIndex] += s.endFrame - s.startFrame;
      last = std::move(update);
    }
    if (!last) {
      const float seconds = config_.frameDurationSeconds() *
                            static_cast<float>(config_.chunkLen + config_.chunkRightContext);
      logger_.warning("Failed to enroll speaker " + who + ": not enough audio was provided. " +
                      "Please provide at least " + platform::sys::formatFixed(seconds, 2) + " seconds of speech.");
      keepOnly();
      leave();
      return nullptr;
    }
    for (const auto& s : last->tentativeSegments) frames[s.speakerIndex] += s.endFrame - s.startFrame;

    // Ascending slots: on equal counts the lowest slot wins.
    std::optional<std::int64_t> best;
    for (const auto& [slot, count] : frames) {
      if (!best || count > frames[*best]) best = slot;
    }
    if (!best || frames[*best] <= 0) {
      logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
    } else {
      const auto speakers = timeline_->speakers();
      const auto holder = speakers.find(*best);
      const auto oldName = holder != speakers.end() ? holder->second->name() : std::nullopt;
      if (oldName) {
        if (!overwritingAssignedSpeakerName) {
          logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *oldName +
                          "' " + "at index " + std::to_string(*best) + " and overwritingAssignedSpeakerName=false");
          keepOnly();
          leave();
          return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *oldName +
                        " at index " + std::to_string(*best));
      }
      result = timeline_->upsertSpeaker(name, *best);
      if (result) keep.insert(*best);
    }
  } catch (...) {
    // The caller is told it failed: no turn of the enrolment audio stays.
    keepOnly();
    leave();
    throw;
  }
  keepOnly();
  logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) + " samples " + "(" +
               platform::sys::formatFixed(static_cast<double>(samples.size()) /
                                              static_cast<double>(SortformerConfig::sampleRate),
                                          1) +
               "s), " + "spkcache=" + std::to_string(state_.spkcacheLength) +
               ", fifo=" + std::to_string(state_.fifoLength));
  leave();
  return result;
}

}  // namespace kestrelvox
