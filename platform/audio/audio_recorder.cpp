#include "platform/audio/audio_recorder.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace platform::audio {

struct AudioRecorder::OpenFile {
  SNDFILE* handle = nullptr;
  ~OpenFile() {
    if (handle != nullptr) sf_close(handle);
  }
};

namespace {

constexpr float kSilenceDecibels = -160.0f;

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int containerFor(const std::filesystem::path& url) {
  const std::string extension = lowercase(url.extension().string());
  if (extension == ".caf") return SF_FORMAT_CAF;
  if (extension == ".wav") return SF_FORMAT_WAV;
  throw AudioRecorderError("Cannot record to " + url.string() + ": only .caf and .wav files are supported");
}

int sampleTypeFor(const AudioRecorderSettings& settings) {
  if (settings.linearPCMIsFloat) {
    if (settings.linearPCMBitDepth == 32) return SF_FORMAT_FLOAT;
    if (settings.linearPCMBitDepth == 64) return SF_FORMAT_DOUBLE;
  } else {
    if (settings.linearPCMBitDepth == 16) return SF_FORMAT_PCM_16;
    if (settings.linearPCMBitDepth == 24) return SF_FORMAT_PCM_24;
    if (settings.linearPCMBitDepth == 32) return SF_FORMAT_PCM_32;
  }
  throw AudioRecorderError("Unsupported recording bit depth " + std::to_string(settings.linearPCMBitDepth) +
                           (settings.linearPCMIsFloat ? " for floating-point samples" : " for integer samples"));
}

int fileFormatFor(const std::filesystem::path& url, const AudioRecorderSettings& settings) {
  if (settings.formatID != AudioRecorderSettings::linearPCM) {
    throw AudioRecorderError("Unsupported recording format: only linear PCM can be recorded");
  }
  if (settings.sampleRate < 1 || settings.sampleRate > 384000) {
    throw AudioRecorderError("Unsupported recording sample rate " + std::to_string(settings.sampleRate));
  }
  if (settings.numberOfChannels < 1 || settings.numberOfChannels > 32) {
    throw AudioRecorderError("Unsupported recording channel count " + std::to_string(settings.numberOfChannels));
  }
  const int format = containerFor(url) | sampleTypeFor(settings) |
                     (settings.linearPCMIsBigEndian ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
  SF_INFO info{};
  info.samplerate = static_cast<int>(settings.sampleRate);
  info.channels = static_cast<int>(settings.numberOfChannels);
  info.format = format;
  if (sf_format_check(&info) == 0) {
    throw AudioRecorderError("These recording settings cannot be stored in " + url.filename().string());
  }
  return format;
}

}  // namespace

std::shared_ptr<AudioRecorder> AudioRecorder::make(const std::filesystem::path& url,
                                                   const AudioRecorderSettings& settings,
                                                   AudioCaptureFactory makeCapture) {
  const int format = fileFormatFor(url, settings);
  if (!makeCapture) throw AudioRecorderError("No audio input to record from");
  return std::shared_ptr<AudioRecorder>(new AudioRecorder(url, settings, format, std::move(makeCapture)));
}

AudioRecorder::AudioRecorder(std::filesystem::path url, const AudioRecorderSettings& settings, int fileFormat,
                             AudioCaptureFactory makeCapture)
    : url_(std::move(url)),
      settings_(settings),
      fileFormat_(fileFormat),
      channels_(static_cast<std::size_t>(settings.numberOfChannels)),
      makeCapture_(std::move(makeCapture)),
      levelSums_(channels_, 0.0),
      pendingSums_(channels_, 0.0),
      averagePowers_(channels_, kSilenceDecibels) {}

AudioRecorder::~AudioRecorder() { stop(); }

void AudioRecorder::setDelegate(std::weak_ptr<AudioRecorderDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<AudioRecorderDelegate> AudioRecorder::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

bool AudioRecorder::prepareToRecord() {
  if (finished_) return false;
  if (file_) return true;
  SF_INFO info{};
  info.samplerate = static_cast<int>(settings_.sampleRate);
  info.channels = static_cast<int>(settings_.numberOfChannels);
  info.format = fileFormat_;
  auto file = std::make_unique<OpenFile>();
  file->handle = sf_open(url_.c_str(), SFM_WRITE, &info);
  if (file->handle == nullptr) return false;
  // Without this the header would only learn the data's length at close,
  // and a recording cut short by a crash would read back as empty.
  sf_command(file->handle, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  file_ = std::move(file);
  return true;
}

bool AudioRecorder::record() {
  if (recording_) return true;
  // A recording that ended by itself waits for stop(); one that was stopped
  // is over for good.
  if (writer_.joinable() || !prepareToRecord()) return false;

  std::unique_ptr<AudioCapture> capture = makeCapture_();
  if (!capture) return false;
  {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    ending_ = Ending::none;
  }
  writer_ = std::thread([this] { writeLoop(); });
  AudioCaptureCallbacks callbacks{
      .onFrames = [this](const std::int16_t* samples, std::size_t frames) { takeFrames(samples, frames); },
      .onEnd = [this] { finishInput(Ending::ended); },
      .onError = [this](const std::string&) { finishInput(Ending::failed); },
  };
  // Before the input starts: an input that ends at once clears it again.
  recording_ = true;
  try {
    capture->start(CaptureFormat{.sampleRate = static_cast<std::uint32_t>(settings_.sampleRate),
                                 .channelCount = static_cast<std::uint32_t>(settings_.numberOfChannels)},
                   std::move(callbacks));
  } catch (const AudioCaptureError&) {
    recording_ = false;
    capture->stop();
    // This recording never started: nothing to report, and the prepared
    // file stays for another attempt.
    {
      std::lock_guard lock(queueMutex_);
      ending_ = Ending::abandoned;
    }
    queueChanged_.notify_all();
    writer_.join();
    return false;
  }
  capture_ = std::move(capture);
  return true;
}

void AudioRecorder::stop() {
  if (!writer_.joinable()) return;
  if (capture_) capture_->stop();
  finishInput(Ending::stopped);
  if (writer_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside a delegate call: the writer has nothing
    // left to do but return.
    writer_.detach();
  } else {
    writer_.join();
  }
  capture_.reset();
  file_.reset();
  finished_ = true;
  recording_ = false;
}

void AudioRecorder::takeFrames(const std::int16_t* samples, std::size_t frames) {
  if (frames == 0) return;
  {
    std::lock_guard lock(queueMutex_);
    if (ending_ != Ending::none) return;
    std::vector<std::int16_t> block;
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
    block.assign(samples, samples + frames * channels_);
    queue_.push_back(std::move(block));
  }
  queueChanged_.notify_one();
}

void AudioRecorder::finishInput(Ending ending) {
  {
    std::lock_guard lock(queueMutex_);
    if (ending_ != Ending::none) return;
    ending_ = ending;
  }
  queueChanged_.notify_all();
}

void AudioRecorder::writeLoop() {
  Ending ending = Ending::none;
  std::unique_lock lock(queueMutex_);
  while (true) {
    queueChanged_.wait(lock, [this] { return !queue_.empty() || ending_ != Ending::none; });
    if (queue_.empty()) {
      ending = ending_;
      break;
    }
    std::vector<std::int16_t> block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    writeBlock(block);
    lock.lock();
    spare_.push_back(std::move(block));
  }
  lock.unlock();

  switch (ending) {
    case Ending::abandoned:
      return;
    case Ending::stopped:
      // stop() waits for this thread, so the file is ours to close.
      file_.reset();
      tellFinished(true);
      return;
    case Ending::ended:
    case Ending::failed:
    case Ending::none:
      // The header is current after every write; stop() closes the file.
      recording_ = false;
      tellFinished(ending == Ending::ended);
      return;
  }
}

void AudioRecorder::writeBlock(const std::vector<std::int16_t>& block) {
  if (writeFailed_ || !file_) return;
  const auto frames = static_cast<sf_count_t>(block.size() / channels_);
  const sf_count_t written = sf_writef_short(file_->handle, block.data(), frames);
  if (written != frames) {
    if (written > 0) framesWritten_ += written;
    writeFailed_ = true;
    tellEncodeError(std::string(sf_strerror(file_->handle)));
    return;
  }
  if (meteringEnabled_) meter(block, frames);
  // Last: whoever sees the frames counted also finds them metered.
  framesWritten_ += frames;
}

void AudioRecorder::meter(const std::vector<std::int16_t>& block, std::int64_t frames) {
  std::fill(levelSums_.begin(), levelSums_.end(), 0.0);
  const std::int16_t* sample = block.data();
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    for (std::size_t channel = 0; channel < channels_; ++channel, ++sample) {
      const double value = *sample;
      levelSums_[channel] += value * value;
    }
  }
  std::lock_guard lock(meterMutex_);
  for (std::size_t channel = 0; channel < channels_; ++channel) pendingSums_[channel] += levelSums_[channel];
  pendingFrames_ += frames;
}

double AudioRecorder::currentTime() const {
  return static_cast<double>(framesWritten_.load()) / static_cast<double>(settings_.sampleRate);
}

void AudioRecorder::updateMeters() {
  std::lock_guard lock(meterMutex_);
  for (std::size_t channel = 0; channel < channels_; ++channel) {
    float power = kSilenceDecibels;
    if (pendingFrames_ > 0 && pendingSums_[channel] > 0) {
      // Full scale is 32768: a square wave at ±32767 reads as 0 dB.
      const double meanSquare = pendingSums_[channel] / static_cast<double>(pendingFrames_) / (32768.0 * 32768.0);
      power = std::max(kSilenceDecibels, static_cast<float>(10.0 * std::log10(meanSquare)));
    }
    averagePowers_[channel] = power;
    pendingSums_[channel] = 0;
  }
  pendingFrames_ = 0;
}

float AudioRecorder::averagePower(std::size_t channel) const {
  if (!meteringEnabled_ || channel >= channels_) return kSilenceDecibels;
  std::lock_guard lock(meterMutex_);
  return averagePowers_[channel];
}

void AudioRecorder::tellFinished(bool successfully) {
  const std::shared_ptr<AudioRecorder> self = weak_from_this().lock();
  const std::shared_ptr<AudioRecorderDelegate> listener = delegate();
  if (self && listener) listener->audioRecorderDidFinishRecording(*self, successfully);
}

void AudioRecorder::tellEncodeError(const std::optional<std::string>& error) {
  const std::shared_ptr<AudioRecorder> self = weak_from_this().lock();
  const std::shared_ptr<AudioRecorderDelegate> listener = delegate();
  if (self && listener) listener->audioRecorderEncodeErrorDidOccur(*self, error);
}

}  // namespace platform::audio
