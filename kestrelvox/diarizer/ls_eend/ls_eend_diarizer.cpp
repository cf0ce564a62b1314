#include "kestrelvox/diarizer/ls_eend/ls_eend_diarizer.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/cancellation.h"

namespace kestrelvox {

namespace {

// Checked before any state changes: NaN reaches every feature frame it
// touches, and the model then finds no speaker at all.
void refuseNonFinite(std::span<const float> samples) {
  if (auto problem = nonFiniteSampleProblem(samples)) throw LSEENDError::invalidAudioData(*problem);
}

}  // namespace

LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("LSEENDDiarizer"),
      timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaults(1, 0.1f))),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
  attach(std::move(model));
}

std::shared_ptr<LSEENDDiarizer> LSEENDDiarizer::make(ModelNames::LSEEND::Variant variant,
                                                     ModelNames::LSEEND::StepSize stepSize,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig) {
  auto model = LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, platform::ml::ComputeUnits::cpuOnly);
  return std::make_shared<LSEENDDiarizer>(std::move(model), timelineConfig);
}

void LSEENDDiarizer::attach(std::shared_ptr<LSEENDModel> model) {
  const auto& m = model->metadata();
  auto session = std::make_unique<LSEENDFeatureProvider>(m);
  session_ = std::move(session);
  model_ = std::move(model);
  timelineConfig_.numSpeakers = m.maxSpeakers;
  timelineConfig_.frameDurationSeconds = m.frameDurationSeconds;
  timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
  targetSampleRate_ = m.sampleRate;
  modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
  numSpeakers_ = m.maxSpeakers;
  isAvailable_ = true;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  attach(std::move(model));
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                std::optional<std::filesystem::path> cacheDirectory,
                                platform::ml::ComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::move(cacheDirectory), computeUnits,
                                              progressHandler));
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  refuseNonFinite(samples);
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runReadyChunks(bool recordFrames, const ProgressCallback& progress,
                                                                     const std::stop_token& stop) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const auto& m = model_->metadata();
  const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
  const std::int64_t total = session_->readyChunks() * samplesPerChunk;
  std::vector<float> rows;
  std::int64_t chunks = 0;
  std::exception_ptr error;
  try {
    while (true) {
      checkCancellation(stop);
      const auto chunk = session_->emitNextChunk();
      if (!chunk) break;
      if (recordFrames) {
        chunk->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
        framesFedToModel_ += m.chunkSize;
      }
      const auto predicted = model_->predict(*chunk, stop);
      rows.insert(rows.end(), predicted.begin(), predicted.end());
      ++chunks;
      if (progress) progress(chunks * samplesPerChunk, total, chunks);
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<DiarizerTimelineUpdate> update;
  // Rows gathered before a failure are counted and their audio consumed:
  // they go to the timeline, or every later turn would shift.
  if (!rows.empty()) update = timeline_->addPredictions(rows, {});
  if (error) std::rethrow_exception(error);
  return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::stop_token stop) {
  return runReadyChunks(true, {}, stop);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::stop_token stop) {
  addAudio(samples, sourceSampleRate);
  return process(stop);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession(std::stop_token stop) {
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  session_->drainRightContextWithSilence(true);
  auto update = runReadyChunks(true, {}, stop);
  timeline_->finalize();
  finalized_ = true;
  return update;
}

void LSEENDDiarizer::startCompleteRun(std::optional<bool> keepingEnrolledSpeakers) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::completeAfterIntake(bool finalizeOnCompletion,
                                                                      const ProgressCallback& progress,
                                                                      const std::stop_token& stop) {
  if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  runReadyChunks(true, progress, stop);
  if (finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback,
                                                                  std::stop_token stop) {
  refuseNonFinite(samples);
  startCompleteRun(keepingEnrolledSpeakers);
  addAudio(samples, sourceSampleRate);
  return completeAfterIntake(finalizeOnCompletion, progressCallback, stop);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback,
                                                                  std::stop_token stop) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Read and checked first: a file that cannot be used leaves the stream as
  // it was. Its samples are checked before they are resampled, so that a
  // refusal names the file's own sample.
  const auto samples = session_->converter().resampleAudioFile(
      audioFileURL, [](const std::string& problem) { throw LSEENDError::invalidAudioData(problem); });
  startCompleteRun(keepingEnrolledSpeakers);
  session_->appendAndExtract(samples);
  return completeAfterIntake(finalizeOnCompletion, progressCallback, stop);
}

void LSEENDDiarizer::reset() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  model_.reset();
  session_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  targetSampleRate_.reset();
  isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName,
                                                               std::stop_token stop) {
  if (!session_) throw LSEENDError::notInitialized();
  refuseNonFinite(audio);
  auto frontEnd = session_->takeSnapshot();
  const auto timelineSnapshot = timeline_->takeSnapshot();
  const std::int64_t framesBefore = framesFedToModel_;
  const auto rollBack = [&] {
    session_->rollback(std::move(frontEnd), false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = framesBefore;
  };
  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }

  std::optional<DiarizerTimelineUpdate> update;
  std::set<std::int64_t> taken;
  try {
    session_->drainRightContextWithSilence(true);
    runReadyChunks(true, {}, stop);
    for (const auto& [slot, speaker] : timeline_->speakers()) {
      if (!name || speaker->name()) taken.insert(slot);
    }
    session_->enqueueAudio(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    update = runReadyChunks(false, {}, stop);
  } catch (...) {
    // The caller is told it failed: nothing of the attempt stays.
    rollBack();
    throw;
  }
  if (!update || update->finalizedSegments.empty()) {
    rollBack();
    return nullptr;
  }

  // Slots in ascending order, so an equal score keeps the lower slot.
  std::map<std::int64_t, float> scores;
  for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
    for (const auto& s : *list) scores[s.speakerIndex] += s.activity * static_cast<float>(s.endFrame - s.startFrame);
  }
  std::optional<std::int64_t> picked;
  for (const auto& [slot, score] : scores) {
    if (!picked) {
      picked = slot;
      continue;
    }
    const bool free = !taken.contains(slot);
    const bool pickedFree = !taken.contains(*picked);
    if ((free && !pickedFree) || (free == pickedFree && score > scores[*picked])) picked = slot;
  }
  if (picked && (!name || overwritingAssignedSpeakerName || !taken.contains(*picked))) {
    if (auto speaker = timeline_->upsertSpeaker(name, *picked)) {
      timeline_->reset(true);
      framesFedToModel_ = 0;
      return speaker;
    }
  }
  rollBack();
  return nullptr;
}

}  // namespace kestrelvox
