#include "platform/audio/pulse/pulse_audio_capture.h"

#include <pulse/error.h>

#include <mutex>
#include <string>

namespace platform::audio {

namespace {

constexpr pa_usec_t kFragment = 20000;

std::string serverError(pa_context* context) {
  return context != nullptr ? pa_strerror(pa_context_errno(context)) : "the sound server cannot be reached";
}

}  // namespace

PulseAudioCapture::PulseAudioCapture(PulseMainLoop::Clock::duration timeLimit)
    : loop_(PulseMainLoop::shared()), timeLimit_(timeLimit) {}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

void PulseAudioCapture::start(const CaptureFormat& format, AudioCaptureCallbacks callbacks) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, format.sampleRate, static_cast<std::uint8_t>(format.channelCount)};
  if (format.channelCount > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
    throw AudioCaptureError("The sound server cannot record " + std::to_string(format.channelCount) +
                            " channels at " + std::to_string(format.sampleRate) + " Hz");
  }
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));

  const auto deadline = pulseDeadline(timeLimit_);
  std::lock_guard lock(loop_);
  if (stream_ != nullptr) throw AudioCaptureError("The capture was started already");
  callbacks_ = std::move(callbacks);
  frameBytes_ = pa_frame_size(&spec);
  channels_ = spec.channels;

  std::string failure;
  // A connection that a restarted server left behind fails only once it is
  // used: then a fresh one is worth a second try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    pa_context* context = loop_.readyContext(deadline);
    if (context == nullptr) {
      failure = serverError(nullptr);
      break;
    }
    stream_ = pa_stream_new(context, "Recording", &spec, &map);
    if (stream_ == nullptr) {
      failure = serverError(context);
      break;
    }
    pa_stream_set_state_callback(stream_, streamStateChanged, this);
    pa_stream_set_read_callback(stream_, streamReadable, this);
    if (pa_stream_connect_record(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) == 0) {
      loop_.waitUntil(
          [this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
          },
          deadline);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        started_ = true;
        return;
      }
    }
    failure = serverError(context);
    dropStream();
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) break;
  }
  throw AudioCaptureError("Cannot record from the default input: " + failure);
}

void PulseAudioCapture::stop() {
  std::lock_guard lock(loop_);
  dropStream();
}

void PulseAudioCapture::dropStream() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  started_ = false;
}

void PulseAudioCapture::report(bool failed, const std::string& message) {
  if (reported_) return;
  reported_ = true;
  if (failed) {
    if (callbacks_.onError) callbacks_.onError(message);
  } else if (callbacks_.onEnd) {
    callbacks_.onEnd();
  }
}

void PulseAudioCapture::streamStateChanged(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseAudioCapture*>(userdata);
  self->loop_.signal();
  if (!self->started_) return;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED) {
    self->report(true, serverError(pa_stream_get_context(stream)));
  } else if (state == PA_STREAM_TERMINATED) {
    self->report(false, {});
  }
}

void PulseAudioCapture::streamReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<PulseAudioCapture*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      self->report(true, serverError(pa_stream_get_context(stream)));
      return;
    }
    if (bytes == 0) return;
    const std::size_t frames = bytes / self->frameBytes_;
    if (frames > 0 && !self->reported_ && self->callbacks_.onFrames) {
      if (data != nullptr) {
        self->callbacks_.onFrames(static_cast<const std::int16_t*>(data), frames);
      } else {
        // A hole: audio the server lost. Silence keeps the timing.
        self->silence_.assign(frames * self->channels_, 0);
        self->callbacks_.onFrames(self->silence_.data(), frames);
      }
    }
    pa_stream_drop(stream);
  }
}

AudioCaptureFactory pulseAudioCaptureFactory() {
  return [] { return std::make_unique<PulseAudioCapture>(); };
}

}  // namespace platform::audio
