#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"

// A bounded ring of mono 32-bit float samples from which a consumer takes
// chunks in arrival order. Producers and consumers may call from any thread.
namespace kestrelvox {

class AudioBufferError : public std::runtime_error {
 public:
  enum class Kind { bufferOverflow };

  // Samples were refused because they do not fit into the free space.
  static AudioBufferError bufferOverflow(std::int64_t requested, std::int64_t available);

  Kind kind() const { return kind_; }

 private:
  AudioBufferError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

class AudioBuffer {
 public:
  // An empty buffer holding at most `capacity` samples (a negative capacity
  // counts as 0).
  explicit AudioBuffer(std::int64_t capacity);
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  // Adds the samples after the unread ones. Samples that do not all fit are
  // refused as a whole with AudioBufferError::bufferOverflow: nothing unread
  // is overwritten and nothing is stored half.
  void append(std::span<const float> samples);
  // The next `size` unread samples, oldest first; nothing when fewer are
  // unread or `size` is not positive.
  std::optional<std::vector<float>> getChunk(std::int64_t size);
  // As getChunk; with `allowPartial` the unread samples are taken even when
  // fewer than `requestedSize`, and nothing only when none is unread.
  std::optional<std::vector<float>> getChunkWithPartial(std::int64_t requestedSize, bool allowPartial);
  // The unread samples, oldest first, left in place.
  std::vector<float> peekAvailable() const;
  std::int64_t availableSamples() const;
  void clear();
  // count / capacity (0 for a buffer of no capacity).
  float utilization() const;

 private:
  struct ChunkInfo {
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    std::chrono::system_clock::time_point timestamp;
  };
  // Only the most recent chunks are remembered.
  static constexpr std::size_t kProcessedChunkHistory = 64;

  // Copies `size` unread samples from the read position into `out` (with
  // the mutex held), optionally consuming them.
  void copyOut(float* out, std::int64_t size) const;
  std::vector<float> take(std::int64_t size);

  const AppLogger logger_{"AudioBuffer"};
  mutable std::mutex mutex_;
  std::vector<float> buffer_;
  const std::int64_t capacity_;
  std::int64_t writePosition_ = 0;
  std::int64_t readPosition_ = 0;
  std::int64_t count_ = 0;
  // Samples taken since the buffer was made, for the chunk record.
  std::int64_t consumedSamples_ = 0;
  std::deque<ChunkInfo> processedChunks_;
};

}  // namespace kestrelvox
