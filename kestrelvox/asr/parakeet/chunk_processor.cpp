#include "kestrelvox/asr/parakeet/chunk_processor.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/worker_pool.h"

// Decoding a long recording window by window on a small pool of managers
// that share one loaded model set.
namespace kestrelvox {

namespace {

using chunk_samples::kFrame;
using chunk_samples::kModelWindow;

bool isBlankText(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(AsrManager& manager, int count) const {
  WorkerPool pool;
  pool.workers.push_back(&manager);
  for (int i = 1; i < count; ++i) {
    std::unique_ptr<AsrManager> clone = manager.makeWorkerClone();
    if (!clone) return std::nullopt;
    pool.workers.push_back(clone.get());
    pool.clones.push_back(std::move(clone));
  }
  if (count > 1) logger.debug("ChunkProcessor using worker pool of size " + std::to_string(count));
  return pool;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progress, std::optional<Language> language,
                                  std::stop_token stop) const {
  checkCancellation(stop);
  requireSampleSource();
  const int wantedWorkers = std::max(1, manager.parallelChunkConcurrency());
  // The manager alone when no clone can be made.
  auto poolOf = [&](int count) {
    std::optional<WorkerPool> pool = makeWorkerPool(manager, count);
    if (!pool) {
      pool.emplace();
      pool->workers.push_back(&manager);
    }
    return std::move(*pool);
  };

  const std::optional<AsrModelVersion> version = manager.modelVersion();
  const int layers = version ? decoderLayers(*version) : 2;
  const bool melContext = manager.melChunkContext();
  if (manager.dualDecodeArbitration() && !melContext && version == AsrModelVersion::v3) {
    return processWithDualDecodeArbitration(manager, poolOf(wantedWorkers).workers, layers, kModelWindow, version,
                                            startTime, progress, language, stop);
  }

  // Measured once, when the first of the window starts, the end of speech
  // or the seam-gap checks needs it.
  FrameEnergies energies(*this);
  const ChunkLayout layout = chunkLayout(melContext, version);
  const std::vector<ChunkStartDecision> starts =
      !melContext && version == AsrModelVersion::v3
          ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1,
                                      energies)
          : regularChunkStarts(layout.strideSamples);
  const bool trims = version == AsrModelVersion::v3 || version == AsrModelVersion::tdtJa;
  const std::int64_t speechEnd = trims ? speechEndSamples(energies) : totalSamples;
  const std::vector<WindowPlan> plans = planWindows(layout, starts, speechEnd, trims);
  // A worker beyond the number of windows would only cost its start-up: a
  // dictation of one window is decoded by the manager alone.
  const auto windows = static_cast<int>(std::min<std::size_t>(plans.size(), static_cast<std::size_t>(wantedWorkers)));
  const WorkerPool pool = poolOf(std::max(windows, 1));

  // Windows are read in order, each only once a worker is free for it,
  // straight into that worker's model input array: at most one window of
  // samples per worker is held, and it is copied once.
  const std::size_t workerCount = pool.workers.size();
  std::deque<std::size_t> idle;
  for (std::size_t w = 0; w < workerCount; ++w) idle.push_back(w);
  std::mutex idleMutex;
  std::mutex dispatchMutex;
  std::condition_variable_any turnChanged;
  std::size_t nextToDispatch = 0;
  std::vector<std::vector<WindowToken>> results(plans.size());

  runConcurrently(
      plans.size(), workerCount,
      [&](std::size_t index, std::stop_token jobStop) {
        const WindowPlan& plan = plans[index];
        const std::int64_t count = plan.readEnd - plan.readStart;
        // Every window starts from a zeroed predictor: no state passes between
        // windows, so they can be decoded in any order.
        TdtDecoderState state = TdtDecoderState::make(layers);
        state.reset();
        std::size_t worker = 0;
        {
          std::unique_lock lock(dispatchMutex);
          turnChanged.wait(lock, jobStop, [&] { return nextToDispatch == index; });
          checkCancellation(jobStop);
          // A thread holds at most one worker, so one is always idle here.
          std::lock_guard idleLock(idleMutex);
          worker = idle.front();
          idle.pop_front();
        }
        // The next window's turn comes once this one's samples are read and
        // its progress reported. A failure passes no turn: it stops the rest.
        bool turnPassed = false;
        const auto passTurn = [&] {
          if (turnPassed) return;
          turnPassed = true;
          {
            std::lock_guard lock(dispatchMutex);
            ++nextToDispatch;
          }
          turnChanged.notify_all();
        };
        const auto readWindow = [&](float* destination) {
          readSamples(destination, plan.readStart, count);
          if (progress && !plan.isLastChunk) {
            progress(std::clamp(static_cast<double>(plan.nominalEnd) / static_cast<double>(totalSamples), 0.0, 1.0));
          }
          passTurn();
        };

        const WindowInferenceOptions options = windowOptions(plan, count, language, kModelWindow);
        const WindowInferenceResult window =
            pool.workers[worker]->executeMLInferenceWithTimings(count, readWindow, state, options, jobStop);
        passTurn();
        results[index] = windowTokens(window);

        std::lock_guard idleLock(idleMutex);
        idle.push_back(worker);
      },
      stop);

  std::vector<WindowToken> merged;
  if (results.size() == 1) {
    merged = enforceMonotonicTimestamps(std::move(results.front()));
  } else if (results.size() > 1) {
    const std::shared_ptr<const TokenVocabulary> vocabularyHandle = manager.vocabulary();
    static const TokenVocabulary kEmptyVocabulary;
    const TokenVocabulary& vocabulary = vocabularyHandle ? *vocabularyHandle : kEmptyVocabulary;
    const std::optional<SpliceSafeTokenIds> safeIds = spliceSafeTokenIds(vocabulary);
    const std::optional<CaseVariantIds> variants = caseVariantCanonicalIds(vocabulary);
    merged = std::move(results.front());
    for (std::size_t i = 1; i < results.size(); ++i) merged = mergeChunks(merged, results[i], safeIds, variants);
    merged = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), vocabulary);
    if (merged.size() > 1 && manager.seamGapRepair()) {
      // The threshold takes the loudness of the whole recording: worked out
      // only once a gap is long enough to need it.
      std::optional<float> threshold;
      const auto speechSeconds = [&](std::int64_t from, std::int64_t to) {
        if (!threshold) threshold = adaptiveSpeechRmsThreshold(energies);
        return speechLikeSeconds(from, to, *threshold, energies);
      };
      merged = repairSeamGaps(std::move(merged), manager, layers, kModelWindow, manager.seamGapRepairMinGapSeconds(),
                              speechSeconds, safeIds, vocabulary, language, stop);
    }
  }

  return makeResult(manager, merged, startTime);
}

void ChunkProcessor::requireSampleSource() const {
  if (!sampleSource && totalSamples > 0) throw ASRError::processingFailed("Window processor has no audio source");
}

void ChunkProcessor::readSamples(float* destination, std::int64_t offset, std::int64_t count) const {
  if (count <= 0) return;
  requireSampleSource();
  // A source copies what it has and leaves the rest of the memory alone.
  const std::int64_t available =
      std::clamp<std::int64_t>(sampleSource->sampleCount() - std::max<std::int64_t>(offset, 0), 0, count);
  sampleSource->copySamples(destination, offset, count);
  std::fill(destination + available, destination + count, 0.0f);
}

WindowInferenceOptions ChunkProcessor::windowOptions(const WindowPlan& plan, std::int64_t count,
                                                     std::optional<Language> language, std::int64_t paddedLength) {
  WindowInferenceOptions options;
  options.originalLength = static_cast<int>(count);
  options.actualAudioFrames =
      static_cast<int>(std::ceil(static_cast<double>(count - plan.contextSamples) / static_cast<double>(kFrame)));
  options.contextFrameAdjustment = static_cast<int>(plan.contextSamples / kFrame);
  options.isLastChunk = plan.isLastChunk;
  options.globalFrameOffset = static_cast<int>(plan.globalStart / kFrame);
  options.language = language;
  if (plan.emitTokensAfterGlobalFrame) {
    options.emitTokensAfterGlobalFrame = static_cast<int>(*plan.emitTokensAfterGlobalFrame);
    options.initialTimeIndexOverride = 0;
  }
  options.paddedLength = paddedLength;
  return options;
}

std::vector<WindowToken> ChunkProcessor::windowTokens(const WindowInferenceResult& window) {
  const TdtHypothesis& h = window.hypothesis;
  std::vector<WindowToken> tokens;
  if (h.ySequence.empty() || window.encoderSequenceLength == 0) return tokens;
  if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  const bool withDurations = h.tokenDurations.size() == h.ySequence.size();
  tokens.reserve(h.ySequence.size());
  for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
    tokens.push_back(
        WindowToken{h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], withDurations ? h.tokenDurations[i] : 0});
  }
  return tokens;
}

ASRResult ChunkProcessor::makeResult(const AsrManager& manager, const std::vector<WindowToken>& merged,
                                     std::chrono::steady_clock::time_point startTime) const {
  std::vector<int> ids;
  std::vector<int> timestamps;
  std::vector<float> confidences;
  std::vector<int> durations;
  ids.reserve(merged.size());
  timestamps.reserve(merged.size());
  confidences.reserve(merged.size());
  durations.reserve(merged.size());
  for (const WindowToken& token : merged) {
    ids.push_back(static_cast<int>(token.token));
    timestamps.push_back(static_cast<int>(token.timestamp));
    confidences.push_back(token.confidence);
    durations.push_back(static_cast<int>(token.duration));
  }

  ASRResult result;
  result.text = manager.convertTokensToText(ids);
  result.confidence = manager.calculateConfidence(static_cast<int>(ids.size()), isBlankText(result.text), confidences);
  result.duration = static_cast<double>(totalSamples) / static_cast<double>(manager.config().sampleRate);
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
  return result;
}

}  // namespace kestrelvox
