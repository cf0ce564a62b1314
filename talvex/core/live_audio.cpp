#include "talvex/core/live_audio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "talvex/core/local_transcriber.h"

namespace talvex {

namespace {

constexpr double kWindowSeconds = 4.0;
constexpr double kHopSeconds = 3.5;
// Mean square above which a window holds something to transcribe (an RMS of 0.001).
constexpr float kSilenceMeanSquare = 1e-6f;

// The whole samples in `seconds` at `rate`, at least one; none when that
// count does not fit in memory.
std::optional<std::size_t> samplesIn(double seconds, double rate) {
  const double count = std::floor(rate * seconds);
  // Nothing larger than the largest vector could ever be filled.
  if (!(count < static_cast<double>(std::vector<float>().max_size()))) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(count));
}

}  // namespace

std::vector<LiveAudioChunk> LiveAudioWindow::append(std::span<const float> samples, double sampleRate,
                                                    const std::string& track) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return {};
  const std::optional<std::size_t> window = samplesIn(kWindowSeconds, sampleRate);
  const std::optional<std::size_t> hop = samplesIn(kHopSeconds, sampleRate);
  if (!window || !hop) return {};

  if (sampleRate != rate_) {
    pending_.clear();  // keeps the capacity
    rate_ = sampleRate;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());

  std::vector<LiveAudioChunk> chunks;
  std::size_t start = 0;
  while (pending_.size() - start >= *window) {
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(start);
    chunks.push_back({.samples = std::vector<float>(from, from + static_cast<std::ptrdiff_t>(*window)),
                      .sampleRate = rate_,
                      .track = track,
                      .capturedAt = std::chrono::system_clock::now()});
    start += *hop;
  }
  // One compaction for all the hops of this call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(start, pending_.size())));
  return chunks;
}

std::string LocalTranscriber::caption(const LiveAudioChunk& chunk, std::stop_token stop) {
  kestrelvox::checkCancellation(stop);
  const kestrelvox::AudioConverter converter(std::nullopt, false);
  const std::vector<float> samples = converter.resample(chunk.samples, chunk.sampleRate);
  if (samples.empty()) return {};
  float sumOfSquares = 0;
  for (float sample : samples) sumOfSquares += sample * sample;
  const float meanSquare = sumOfSquares / static_cast<float>(samples.size());
  if (!(meanSquare > kSilenceMeanSquare)) return {};
  return transcribeSamples(samples, std::move(stop));
}

}  // namespace talvex
