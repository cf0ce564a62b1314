#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/audio/audio_converter.h"

// Live audio cut into fixed-length, possibly overlapping chunks.
//
// Producers write blocks of mono samples, optionally stamped with the stream
// time at which the block ends; the stream keeps them in a fixed-size buffer,
// fills gaps with silence, lets late blocks overwrite what they overlap, and
// hands out each chunk with the stream time of its first sample, on request
// or through a bound callback after each write.
//
// Positions are kept as whole sample indices from the stream start, so chunk
// times do not drift however long the stream runs: a chunk's time is
// streamStartTime + index / sampleRate.
//
// Thread-safe: writers and readers may be on any threads. The callback runs
// on the writing thread with no lock held, so it may read from the stream or
// unbind. Chunks are meant for one consumer; with several, each chunk still
// goes to exactly one of them.
namespace kestrelvox {

enum class AudioStreamChunkingStrategy {
  // A chunk is the oldest temporaryChunkSize samples; the buffer then moves on
  // by skipSize. A write that does not fit drops the oldest samples.
  useFixedSkip,
  // A chunk is the newest temporaryChunkSize samples; afterwards only the
  // last chunkSize - skipSize remain. A write that does not fit keeps only
  // the newest temporaryChunkSize samples.
  useMostRecent,
};

enum class AudioStreamStartupStrategy {
  // The buffer starts with chunkSize - skipSize samples of silence.
  startSilent,
  // The first chunk holds skipSize samples; each later one grows by skipSize
  // up to chunkSize.
  rampUpChunkSize,
  // The first chunk is ready after chunkSize samples.
  waitForFullChunk,
};

class AudioStreamError : public std::runtime_error {
 public:
  enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

struct AudioChunk {
  std::vector<float> chunk;
  double chunkStartTime = 0;
};

class AudioStream {
 public:
  using Callback = std::function<void(std::vector<float> samples, double chunkStartTime)>;

  // No chunkSkip means chunkDuration (chunks that touch); no capacity means
  // chunkDuration + chunkSkip seconds. Throws AudioStreamError for sizes that
  // round to nothing (invalidChunkDuration), a skip outside 1 ... chunkSize
  // samples (invalidChunkSkip) or a capacity below one chunk
  // (bufferTooSmall), tested in that order; a duration that is not finite
  // counts as invalid too. A sample rate that is not finite and positive, or
  // a capacity that is not finite, throws std::invalid_argument.
  explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                       double streamStartTime = 0,
                       AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                       double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);

  // Appends the block at the write position, or, with `atTime`, places it so
  // that it ends at that stream time. Then delivers every ready chunk to the
  // bound callback; rethrows the callback's error (the chunk it was given is
  // gone from the stream). A time that is not finite, or too far out to be a
  // sample index, throws std::invalid_argument before anything changes.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Converted to the stream's rate first (AudioConverter::resampleBuffer);
  // conversion errors are thrown before anything changes.
  void write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  std::optional<AudioChunk> readChunkIfAvailable();
  // Calls `body(samples, startTime)` with the next chunk, if there is one.
  template <class Body>
  auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return body(std::move(next->chunk), next->chunkStartTime);
  }

  void bind(Callback callback);
  // Each chunk goes to `body` on a thread of its own, started and detached
  // for that chunk; the write returns without waiting. Chunks may be
  // processed in any order.
  void bindDetached(std::function<void(std::vector<float> samples, double chunkStartTime)> body);
  void unbind();

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  bool hasNewChunk() const;
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

 private:
  void writeConverted(std::span<const float> samples, std::optional<double> atTime);
  void place(const float* samples, std::int64_t count, std::optional<std::int64_t> endSample);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap, std::int64_t shift);
  void append(const float* samples, std::int64_t count);
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  void forgetOldest(std::int64_t count);
  std::int64_t strategyShift() const;
  std::optional<AudioChunk> takeChunk();
  double timeOfIndex(std::int64_t index) const;
  std::shared_ptr<const Callback> currentCallback() const;

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_;
  std::int64_t skipSize_;
  AudioStreamChunkingStrategy chunkingStrategy_;
  std::int64_t capacity_;

  mutable std::shared_mutex mutex_;
  std::int64_t writeIndex_ = 0;
  std::shared_ptr<const Callback> callback_;
  std::int64_t temporaryChunkSize_ = 0;
  // The stream time of buffer_[0] is streamStartTime_ + bufferStartIndex_ / sampleRate_.
  double streamStartTime_;
  std::int64_t streamStartSample_;  // round(streamStartTime * sampleRate)
  std::int64_t bufferStartIndex_ = 0;
  std::vector<float> buffer_;
  AudioConverter converter_;
};

}  // namespace kestrelvox
