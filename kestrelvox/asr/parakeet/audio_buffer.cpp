#include "kestrelvox/asr/parakeet/audio_buffer.h"

#include <algorithm>

namespace kestrelvox {

AudioBufferError AudioBufferError::bufferOverflow(std::int64_t requested, std::int64_t available) {
  return AudioBufferError(Kind::bufferOverflow, "Audio buffer overflow: " + std::to_string(requested) +
                                                    " samples do not fit into " + std::to_string(available) +
                                                    " free samples");
}

AudioBuffer::AudioBuffer(std::int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

void AudioBuffer::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return;
  const std::int64_t free = capacity_ - count_;
  if (n > free) {
    logger_.warning("Refused " + std::to_string(n) + " samples: " + std::to_string(free) + " free");
    throw AudioBufferError::bufferOverflow(n, free);
  }
  // At most two contiguous runs: up to the end of the ring, then from its start.
  const std::int64_t first = std::min(n, capacity_ - writePosition_);
  std::copy_n(samples.data(), first, buffer_.data() + writePosition_);
  std::copy_n(samples.data() + first, n - first, buffer_.data());
  writePosition_ = (writePosition_ + n) % capacity_;
  count_ += n;
}

void AudioBuffer::copyOut(float* out, std::int64_t size) const {
  const std::int64_t first = std::min(size, capacity_ - readPosition_);
  std::copy_n(buffer_.data() + readPosition_, first, out);
  std::copy_n(buffer_.data(), size - first, out + first);
}

std::vector<float> AudioBuffer::take(std::int64_t size) {
  std::vector<float> chunk(static_cast<std::size_t>(size));
  copyOut(chunk.data(), size);
  readPosition_ = (readPosition_ + size) % capacity_;
  count_ -= size;
  processedChunks_.push_back(ChunkInfo{consumedSamples_, consumedSamples_ + size, std::chrono::system_clock::now()});
  if (processedChunks_.size() > kProcessedChunkHistory) processedChunks_.pop_front();
  consumedSamples_ += size;
  return chunk;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::int64_t size) {
  std::lock_guard lock(mutex_);
  if (size <= 0 || size > count_) return std::nullopt;
  return take(size);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::int64_t requestedSize, bool allowPartial) {
  std::lock_guard lock(mutex_);
  if (requestedSize <= 0 || count_ == 0) return std::nullopt;
  if (requestedSize > count_ && !allowPartial) return std::nullopt;
  return take(std::min(requestedSize, count_));
}

std::vector<float> AudioBuffer::peekAvailable() const {
  std::lock_guard lock(mutex_);
  std::vector<float> samples(static_cast<std::size_t>(count_));
  copyOut(samples.data(), count_);
  return samples;
}

std::int64_t AudioBuffer::availableSamples() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void AudioBuffer::clear() {
  std::lock_guard lock(mutex_);
  writePosition_ = 0;
  readPosition_ = 0;
  count_ = 0;
  processedChunks_.clear();
}

float AudioBuffer::utilization() const {
  std::lock_guard lock(mutex_);
  return capacity_ > 0 ? static_cast<float>(count_) / static_cast<float>(capacity_) : 0.0f;
}

}  // namespace kestrelvox
