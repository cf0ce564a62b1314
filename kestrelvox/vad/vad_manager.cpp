#include "kestrelvox/vad/vad_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/sys/directories.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

constexpr int kContextLength = VadState::contextLength;

const std::string kAudioInput = "audio_input";
const std::string kHiddenInput = "hidden_state";
const std::string kCellInput = "cell_state";
const std::string kProbabilityOutput = "vad_output";
const std::string kHiddenOutput = "new_hidden_state";
const std::string kCellOutput = "new_cell_state";

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return text;
}

// Copies the first `count` elements of `array` (any element type and
// layout) as floats; the caller has checked that it holds that many.
void readFloats(const ml::MultiArray& array, std::int64_t count, float* out) {
  if (array.dataType() == ml::DataType::float32 && array.isContiguous()) {
    std::memcpy(out, array.data(), static_cast<std::size_t>(count) * sizeof(float));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(i));
}

// Copies at most `count` of `values`, and no more than fit, into the array
// from `offset` on; an array of another element type keeps its zeros.
void fillInput(ANEMemoryOptimizer& pool, const ml::MultiArray& array, std::span<const float> values,
               std::int64_t offset, std::int64_t count) {
  if (array.dataType() != ml::DataType::float32) return;
  const std::int64_t room = std::max<std::int64_t>(0, array.count() - offset);
  const auto copied = static_cast<std::size_t>(std::min({static_cast<std::int64_t>(values.size()), room, count}));
  pool.optimizedCopy(values.first(copied), array, offset, false);
}

// NaN or infinity in the audio would reach the network and come back as a
// plausible probability: the caller's sample is named instead, before the
// model runs.
void refuseNonFiniteAudio(std::span<const float> samples) {
  if (auto problem = nonFiniteSampleProblem(samples)) throw VadError::invalidAudioData(*problem);
}

}  // namespace

VadManager::VadManager(VadConfig config, const DownloadProgressHandler& progressHandler, std::stop_token stop)
    : config(config) {
  const auto start = std::chrono::steady_clock::now();
  loadUnifiedModel(getDefaultBaseDirectory(), progressHandler, stop);
  logInitialized(start);
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, const DownloadProgressHandler& progressHandler,
                       std::stop_token stop)
    : config(config) {
  const auto start = std::chrono::steady_clock::now();
  loadUnifiedModel(modelDirectory, progressHandler, stop);
  logInitialized(start);
}

VadManager::VadManager(VadConfig config, ml::Model vadModel) : config(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(SkipModelLoading, VadConfig config) : config(config) {}

void VadManager::logInitialized(std::chrono::steady_clock::time_point start) const {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logger_.info("VAD system initialized in " + platform::sys::formatFixed(elapsed.count(), 2) + "s");
}

fs::path VadManager::getDefaultBaseDirectory() { return platform::sys::dataHome() / "Kestrelvox"; }

void VadManager::loadUnifiedModel(const fs::path& baseDirectory, const DownloadProgressHandler& progressHandler,
                                  std::stop_token stop) {
  const fs::path modelsDirectory = baseDirectory / "Models";
  ModelHub::LoadedModels models =
      ModelHub::loadModels(Repo::vad, {ModelNames::VAD::sileroVadFile}, modelsDirectory, config.computeUnits,
                           std::nullopt, DownloadConfig::defaults(), progressHandler, stop);
  const auto found = models.find(ModelNames::VAD::sileroVadFile);
  if (found == models.end()) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

// The model is fixed at construction, so this needs no lock.
bool VadManager::isAvailable() const { return vadModel_.has_value(); }

// Files and buffers are checked before they are resampled: the filter
// spreads a bad sample over its neighbours, and the refusal would name the
// wrong one.
std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
  return processAudioSamples(audioConverter_.resampleAudioFile(
      audioFile, [](const std::string& problem) { throw VadError::invalidAudioData(problem); }));
}

std::vector<VadResult> VadManager::process(const platform::audio::PCMBuffer& buffer) {
  if (auto problem = nonFiniteFrameProblem(buffer)) throw VadError::invalidAudioData(*problem);
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  refuseNonFiniteAudio(samples);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  if (samples.empty()) return {};
  std::lock_guard lock(mutex_);
  std::vector<VadResult> results;
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  const VadState initial = VadState::initial();
  for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
    const std::size_t length = std::min<std::size_t>(chunkSize, samples.size() - start);
    // Each chunk continues from the state the previous one handed on.
    const VadState& state = results.empty() ? initial : results.back().outputState;
    VadResult result = processChunkLocked(samples.subspan(start, length), state);
    results.push_back(std::move(result));
  }
  return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  refuseNonFiniteAudio(chunk);
  std::lock_guard lock(mutex_);
  return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = std::chrono::steady_clock::now();

  std::span<const float> full = chunk.first(std::min<std::size_t>(chunk.size(), chunkSize));
  if (full.size() < chunkSize) {
    paddedChunk_.assign(full.begin(), full.end());
    paddedChunk_.resize(chunkSize, full.empty() ? 0.0f : full.back());
    full = paddedChunk_;
  }

  ModelStep step = processUnifiedModel(full, state, *vadModel_);

  VadResult result;
  result.probability = step.probability;
  result.isVoiceActive = step.probability >= config.defaultThreshold;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.outputState.hiddenState = std::move(step.hiddenState);
  result.outputState.cellState = std::move(step.cellState);
  result.outputState.context.assign(full.end() - kContextLength, full.end());
  return result;
}

VadManager::ModelStep VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                      const ml::Model& model) {
  try {
    const ml::MultiArray audio =
        memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength}, ml::DataType::float32);
    const ml::MultiArray hidden =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength}, ml::DataType::float32);
    const ml::MultiArray cell =
        memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength}, ml::DataType::float32);

    audio.fill(0.0);
    fillInput(memoryOptimizer_, audio, inputState.context, 0, kContextLength);
    fillInput(memoryOptimizer_, audio, chunk, kContextLength, chunkSize);
    hidden.fill(0.0);
    fillInput(memoryOptimizer_, hidden, inputState.hiddenState, 0, VadState::stateLength);
    cell.fill(0.0);
    fillInput(memoryOptimizer_, cell, inputState.cellState, 0, VadState::stateLength);

    const ml::DictionaryFeatureProvider inputs{{kAudioInput, audio}, {kHiddenInput, hidden}, {kCellInput, cell}};
    const ml::DictionaryFeatureProvider outputs = model.prediction(inputs);

    // An output shorter than the model's contract counts as missing, so
    // nothing is read past the end of an array.
    const ml::MultiArray probability = featureValue(outputs, {kProbabilityOutput});
    if (!probability || probability.count() < 1) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    const ml::MultiArray nextHidden = featureValue(outputs, {kHiddenOutput});
    if (!nextHidden || nextHidden.count() < VadState::stateLength) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const ml::MultiArray nextCell = featureValue(outputs, {kCellOutput});
    if (!nextCell || nextCell.count() < VadState::stateLength) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }

    ModelStep step;
    step.probability = static_cast<float>(probability.value(0));
    step.hiddenState.resize(VadState::stateLength);
    readFloats(nextHidden, VadState::stateLength, step.hiddenState.data());
    step.cellState.resize(VadState::stateLength);
    readFloats(nextCell, VadState::stateLength, step.cellState.data());
    // A NaN probability is never at or above the threshold, so it would read
    // as silence; NaN in a state would silence every chunk after it.
    const auto refuse = [](std::string text) { return VadError::modelProcessingFailed(std::move(text)); };
    requireFiniteOutput(std::span<const float>(&step.probability, 1), "Silero VAD model output " + kProbabilityOutput,
                        refuse);
    requireFiniteOutput(std::span<const float>(step.hiddenState), "Silero VAD model output " + kHiddenOutput, refuse);
    requireFiniteOutput(std::span<const float>(step.cellState), "Silero VAD model output " + kCellOutput, refuse);
    return step;
  } catch (const VadError& failure) {
    // Already says what failed; wrapped again it would repeat its prefix.
    logger_.error(failure.what());
    throw;
  } catch (const std::exception& failure) {
    logger_.error(std::string("Model processing failed: ") + failure.what());
    throw VadError::modelProcessingFailed(failure.what());
  } catch (...) {
    logger_.error("Model processing failed: unknown error");
    throw VadError::modelProcessingFailed("unknown error");
  }
}

ml::MultiArray VadManager::featureValue(const ml::FeatureProvider& provider,
                                        const std::vector<std::string>& matchingSubstrings) {
  for (const std::string& name : matchingSubstrings) {
    if (const auto value = provider.featureValue(name)) {
      if (ml::MultiArray array = value->multiArrayValue()) return array;
    }
  }
  if (matchingSubstrings.empty()) return {};
  const std::set<std::string> names = provider.featureNames();
  for (const std::string& name : matchingSubstrings) {
    const std::string wanted = lowerCased(name);
    for (const std::string& candidate : names) {
      if (lowerCased(candidate).find(wanted) == std::string::npos) continue;
      if (const auto value = provider.featureValue(candidate)) {
        if (ml::MultiArray array = value->multiArrayValue()) return array;
      }
      // Only the first feature whose name contains it is tried.
      break;
    }
  }
  return {};
}

}  // namespace kestrelvox
