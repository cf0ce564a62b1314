#include "platform/audio/pulse/audio_player.h"

#include <pulse/error.h>

#include <algorithm>

namespace platform::audio {

namespace {

// Frames read from the file at a time.
constexpr std::uint32_t kBlockFrames = 4096;
constexpr pa_usec_t kTargetLatency = 100000;

}  // namespace

AudioPlayer::AudioPlayer(const std::filesystem::path& path, PulseMainLoop::Clock::duration timeLimit)
    : path_(path), timeLimit_(timeLimit), loop_(PulseMainLoop::shared()), file_(std::make_unique<AudioFile>(path)) {
  duration_ = static_cast<double>(file_->length()) / file_->fileFormat().sampleRate();
}

AudioPlayer::~AudioPlayer() { stop(); }

void AudioPlayer::setOnFinish(FinishCallback onFinish) {
  std::lock_guard lock(mutex_);
  onFinish_ = std::move(onFinish);
}

bool AudioPlayer::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool AudioPlayer::play() {
  if (isPlaying()) return true;
  stop();
  // From the start: the file is read as it plays.
  try {
    if (file_->framePosition() != 0) file_ = std::make_unique<AudioFile>(path_);
  } catch (const AudioFileError&) {
    return false;
  }
  const AudioFormat& format = file_->processingFormat();
  const double rate = format.sampleRate();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 0, 0};
  if (rate != static_cast<double>(static_cast<std::uint32_t>(rate)) || format.channelCount() > PA_CHANNELS_MAX) {
    return false;
  }
  spec.rate = static_cast<std::uint32_t>(rate);
  spec.channels = static_cast<std::uint8_t>(format.channelCount());
  if (pa_sample_spec_valid(&spec) == 0) return false;
  block_ = PCMBuffer::make(format, kBlockFrames);
  if (!block_) return false;
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  {
    std::lock_guard lock(mutex_);
    outcome_.reset();
    stopping_ = false;
  }

  const auto deadline = pulseDeadline(timeLimit_);
  std::lock_guard lock(loop_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    pa_context* context = loop_.readyContext(deadline);
    if (context == nullptr) return false;
    stream_ = pa_stream_new(context, "Playback", &spec, &map);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, streamStateChanged, this);
    pa_stream_set_write_callback(stream_, streamWritable, this);
    if (pa_stream_connect_playback(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) == 0) {
      loop_.waitUntil(
          [this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
          },
          deadline);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        {
          std::lock_guard state(mutex_);
          playing_ = true;
        }
        started_ = true;
        reporter_ = std::thread([this] { waitForFinish(); });
        // The server may have asked for audio before the stream was ours.
        const std::size_t writable = pa_stream_writable_size(stream_);
        if (writable != static_cast<std::size_t>(-1) && writable > 0) fill(stream_, writable);
        return true;
      }
    }
    dropStream();
    // Only a connection that a restarted server left behind is worth a
    // second try.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
  }
  return false;
}

void AudioPlayer::stop() {
  {
    std::lock_guard lock(loop_);
    dropStream();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    playing_ = false;
  }
  changed_.notify_all();
  if (reporter_.joinable()) {
    if (reporter_.get_id() == std::this_thread::get_id()) {
      reporter_.detach();
    } else {
      reporter_.join();
    }
  }
}

void AudioPlayer::dropStream() {
  if (drain_ != nullptr) {
    pa_operation_cancel(drain_);
    pa_operation_unref(drain_);
    drain_ = nullptr;
  }
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  started_ = false;
}

void AudioPlayer::fill(pa_stream* stream, std::size_t bytes) {
  if (drain_ != nullptr) return;
  const std::size_t channels = block_->format().channelCount();
  const std::size_t frameBytes = channels * sizeof(float);
  bool ended = false;
  while (bytes >= frameBytes) {
    const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(bytes / frameBytes, kBlockFrames));
    try {
      file_->read(*block_, wanted);
    } catch (const AudioFileError&) {
      finish(false);
      return;
    }
    const std::uint32_t frames = block_->frameLength();
    if (frames == 0) {
      ended = true;
      break;
    }
    interleaved_.resize(static_cast<std::size_t>(frames) * channels);
    float* const* planes = block_->floatChannelData();
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < frames; ++i) interleaved_[i * channels + c] = planes[c][i];
    }
    if (pa_stream_write(stream, interleaved_.data(), interleaved_.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      finish(false);
      return;
    }
    bytes -= static_cast<std::size_t>(frames) * frameBytes;
  }
  if (ended || file_->framePosition() >= file_->length()) {
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    drain_ = pa_stream_drain(stream, streamDrained, this);
    if (drain_ == nullptr) finish(false);
  }
}

void AudioPlayer::finish(bool successfully) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = successfully;
  }
  changed_.notify_all();
}

void AudioPlayer::waitForFinish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return outcome_.has_value() || stopping_; });
  if (stopping_) return;
  playing_ = false;
  const bool successfully = *outcome_;
  const FinishCallback onFinish = onFinish_;
  lock.unlock();
  if (onFinish) onFinish(successfully);
}

void AudioPlayer::streamStateChanged(pa_stream* stream, void* userdata) {
  auto* self = static_cast<AudioPlayer*>(userdata);
  self->loop_.signal();
  if (self->started_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->finish(false);
}

void AudioPlayer::streamWritable(pa_stream* stream, std::size_t bytes, void* userdata) {
  auto* self = static_cast<AudioPlayer*>(userdata);
  if (self->started_) self->fill(stream, bytes);
}

void AudioPlayer::streamDrained(pa_stream*, int success, void* userdata) {
  static_cast<AudioPlayer*>(userdata)->finish(success != 0);
}

}  // namespace platform::audio
