#include "kestrelvox/shared/audio/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace kestrelvox {

namespace {

const char* kindName(AudioStreamError::Kind kind) {
  switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamError::Kind::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamError::Kind::invalidChunkDuration: return "invalidChunkDuration";
  }
  return "";
}

// Sample indices stay well inside 64 bits and exact in a double.
constexpr double kMaxSampleIndex = 9007199254740992.0;  // 2^53

// round(seconds * rate), ties away from zero; none when not finite or too large.
std::optional<std::int64_t> toSamples(double seconds, double rate) {
  const double value = std::round(seconds * rate);
  if (!std::isfinite(value) || std::fabs(value) >= kMaxSampleIndex) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(0),
      skipSize_(0),
      chunkingStrategy_(chunkingStrategy),
      capacity_(0),
      streamStartTime_(streamStartTime),
      streamStartSample_(0),
      converter_(std::isfinite(sampleRate) && sampleRate > 0 ? sampleRate : 16000.0) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) {
    throw std::invalid_argument("AudioStream: the sample rate must be finite and positive");
  }
  const auto chunk = toSamples(chunkDuration_, sampleRate_);
  if (!chunk || *chunk < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
  const auto skip = toSamples(chunkSkip_, sampleRate_);
  if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
  const auto capacity = toSamples(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
  if (!capacity) throw std::invalid_argument("AudioStream: the buffer capacity must be finite");
  if (*capacity < *chunk) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
  const auto start = toSamples(streamStartTime, sampleRate_);
  if (!start) throw std::invalid_argument("AudioStream: the stream start time must be finite");

  chunkSize_ = *chunk;
  skipSize_ = *skip;
  capacity_ = *capacity;
  streamStartSample_ = *start;
  buffer_.assign(static_cast<std::size_t>(capacity_), 0.0f);
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartIndex_ = -(chunkSize_ - skipSize_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      temporaryChunkSize_ = skipSize_;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      break;
  }
}

double AudioStream::timeOfIndex(std::int64_t index) const {
  return streamStartTime_ + static_cast<double>(index) / sampleRate_;
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
  std::shared_lock lock(mutex_);
  return callback_;
}

void AudioStream::bind(Callback callback) {
  auto stored = std::make_shared<const Callback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callback_ = std::move(stored);
}

void AudioStream::bindDetached(std::function<void(std::vector<float>, double)> body) {
  bind([body = std::move(body)](std::vector<float> samples, double startTime) {
    std::thread(body, std::move(samples), startTime).detach();
  });
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_.reset();
}

void AudioStream::write(const platform::audio::PCMBuffer& buffer, std::optional<double> atTime) {
  const auto samples = converter_.resampleBuffer(buffer);
  writeConverted(samples, atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const auto samples = converter_.resampleSampleBuffer(sampleBuffer);
  writeConverted(samples, atTime);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  writeConverted(samples, atTime);
}

void AudioStream::writeConverted(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  std::optional<std::int64_t> endSample;
  if (atTime) {
    endSample = toSamples(*atTime, sampleRate_);
    if (!endSample) throw std::invalid_argument("AudioStream: the block time must be a finite stream time");
  }
  {
    std::unique_lock lock(mutex_);
    place(samples.data(), static_cast<std::int64_t>(samples.size()), endSample);
  }
  auto callback = currentCallback();
  while (callback) {
    auto chunk = takeChunk();
    if (!chunk) return;
    (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
    callback = currentCallback();
  }
}

void AudioStream::place(const float* samples, std::int64_t count, std::optional<std::int64_t> endSample) {
  if (endSample) {
    const std::int64_t expectedEnd = streamStartSample_ + bufferStartIndex_ + writeIndex_ + count;
    const std::int64_t gap = *endSample - expectedEnd;
    if (gap > 0) {
      appendZeros(gap, count);
    } else if (gap < 0) {
      writeIndex_ += gap;
      if (writeIndex_ < 0) {
        // The block starts before the buffer: the buffer now starts there.
        bufferStartIndex_ += writeIndex_;
        writeIndex_ = 0;
      }
    }
  }
  append(samples, count);
}

std::int64_t AudioStream::strategyShift() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity_;
}

std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cap, std::int64_t shift) {
  std::int64_t end = writeIndex_ + count;
  if (end > cap) {
    forgetOldest(end - shift);
    end = shift;
  }
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  const std::int64_t added = count + writeIndex_;
  writeIndex_ = 0;
  return added;
}

void AudioStream::append(const float* samples, std::int64_t count) {
  const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity_, strategyShift());
  if (added <= 0) return;
  std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
  writeIndex_ += added;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const std::int64_t added =
      prepareToAppendAndReturnNumAdded(count, capacity_ - beforeAdding, strategyShift() - beforeAdding);
  if (added <= 0) return;
  std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::forgetOldest(std::int64_t count) {
  if (count < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartIndex_ += count;
}

std::optional<AudioChunk> AudioStream::readChunkIfAvailable() {
  if (!hasNewChunk()) return std::nullopt;
  return takeChunk();
}

std::optional<AudioChunk> AudioStream::takeChunk() {
  std::unique_lock lock(mutex_);
  // Tested again here: another consumer, or a timed write that moved the
  // write position back, may have changed things since the caller looked.
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  AudioChunk chunk;
  const std::int64_t first =
      chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? 0 : writeIndex_ - temporaryChunkSize_;
  chunk.chunk.assign(buffer_.begin() + first, buffer_.begin() + first + temporaryChunkSize_);
  chunk.chunkStartTime = timeOfIndex(bufferStartIndex_ + first);
  if (temporaryChunkSize_ == chunkSize_) {
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
      forgetOldest(skipSize_);
    } else {
      forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
    }
  } else {
    temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  }
  return chunk;
}

}  // namespace kestrelvox
