#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrelvox/vad/vad_manager.h"

namespace kestrelvox {
namespace {

constexpr std::int64_t kLargestPosition = std::numeric_limits<std::int64_t>::max();

// 10^resolution; refused when it is not a finite positive double, so no
// event time can become NaN or infinite.
double timeScale(int timeResolution) {
  const double scale = std::pow(10.0, timeResolution);
  if (!std::isfinite(scale) || scale <= 0) {
    throw std::invalid_argument("timeResolution " + std::to_string(timeResolution) + " is out of range");
  }
  return scale;
}

double roundedSeconds(std::int64_t sample, double scale) {
  const double seconds = static_cast<double>(sample) / VadManager::sampleRate;
  const double scaled = seconds * scale;
  // Beyond the double range the rounding has nothing left to round.
  if (!std::isfinite(scaled)) return seconds;
  return std::round(scaled) / scale;
}

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  const double scale = returnSeconds ? timeScale(timeResolution) : 1.0;
  const SampleCounts counts = sampleCounts(config);
  const auto length = static_cast<std::int64_t>(chunk.size());
  if (state.processedSamples < 0 || state.processedSamples > kLargestPosition - length) {
    throw std::invalid_argument("processedSamples " + std::to_string(state.processedSamples) +
                                " cannot advance by another chunk");
  }
  // The silence timer started at a position already processed; anything
  // else is no state this function gave out.
  if (state.tempEndSample && (*state.tempEndSample < 0 || *state.tempEndSample > state.processedSamples)) {
    throw std::invalid_argument("tempEndSample " + std::to_string(*state.tempEndSample) + " lies outside the " +
                                std::to_string(state.processedSamples) + " processed samples");
  }
  const Thresholds t = thresholds(config);

  const VadResult step = processChunk(chunk, state.modelState);

  VadStreamResult result;
  result.probability = step.probability;
  result.state = state;
  result.state.modelState = step.outputState;
  const std::int64_t processed = state.processedSamples + length;
  result.state.processedSamples = processed;
  // Where this chunk began; the event positions are taken from it.
  const std::int64_t chunkStart = state.processedSamples;

  const float p = step.probability;
  if (p >= t.speech) {
    result.state.tempEndSample.reset();
    if (!state.triggered) {
      result.event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                                    std::max<std::int64_t>(chunkStart - counts.padding, 0), std::nullopt};
      result.state.triggered = true;
    }
  } else if (p < t.negative && state.triggered) {
    if (!result.state.tempEndSample) result.state.tempEndSample = processed;
    const std::int64_t tempEnd = *result.state.tempEndSample;
    if (processed - tempEnd >= counts.minSilence) {
      const std::int64_t at = tempEnd - length;
      const std::int64_t sample = at > kLargestPosition - counts.padding ? kLargestPosition : std::max<std::int64_t>(at + counts.padding, 0);
      result.event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, sample, std::nullopt};
      result.state.tempEndSample.reset();
      result.state.triggered = false;
    }
  }
  if (result.event && returnSeconds) result.event->time = roundedSeconds(result.event->sampleIndex, scale);
  return result;
}

}  // namespace kestrelvox
