#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_capture.h"

// Recording an input into an audio file, with level metering.
namespace platform::audio {

// What to record: linear PCM at a rate, a channel count and a sample type.
struct AudioRecorderSettings {
  // The four-character code "lpcm".
  static constexpr std::uint32_t linearPCM = 0x6C70636D;

  std::uint32_t formatID = linearPCM;
  std::int64_t sampleRate = 48000;
  std::int64_t numberOfChannels = 1;
  std::int64_t linearPCMBitDepth = 16;
  bool linearPCMIsFloat = false;
  bool linearPCMIsBigEndian = false;

  bool operator==(const AudioRecorderSettings&) const = default;
};

// A recorder cannot be made for these settings or this file; what() says why.
class AudioRecorderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioRecorder;

// Told about a recording's end. Both calls come from the recorder's writer
// thread; they must not wait for the recorder (stop() waits for them).
class AudioRecorderDelegate {
 public:
  virtual ~AudioRecorderDelegate() = default;
  // The recording is over and its file complete: after stop() (true), or
  // because the input ended (true) or failed (false) by itself.
  virtual void audioRecorderDidFinishRecording(AudioRecorder& recorder, bool successfully) = 0;
  // Writing to the file failed; the error's description (none when there is
  // nothing to say). Audio that comes later is not written.
  virtual void audioRecorderEncodeErrorDidOccur(AudioRecorder& recorder,
                                                const std::optional<std::string>& error) = 0;
};

// Records the frames of an AudioCapture into a file: CAF for ".caf", WAV for
// ".wav". The file's header is brought up to date with every write, so a
// process that dies while recording leaves a file that reads back with
// everything written so far. Frames travel from the capture's thread to a
// writer thread of the recorder's own, so the input never waits for the disk.
//
// prepareToRecord, record, stop, currentTime, updateMeters and averagePower
// are meant for one controlling thread; the delegate hears from the writer.
class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
 public:
  // Throws AudioRecorderError for a file name without ".caf" or ".wav", or
  // settings that are not linear PCM at 1 to 384000 Hz, 1 to 32 channels,
  // 16, 24 or 32-bit integers or 32 or 64-bit floats.
  static std::shared_ptr<AudioRecorder> make(const std::filesystem::path& url, const AudioRecorderSettings& settings,
                                             AudioCaptureFactory makeCapture);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  const std::filesystem::path& url() const { return url_; }
  const AudioRecorderSettings& settings() const { return settings_; }

  // Held weakly.
  void setDelegate(std::weak_ptr<AudioRecorderDelegate> delegate);
  void setMeteringEnabled(bool enabled) { meteringEnabled_ = enabled; }
  bool isMeteringEnabled() const { return meteringEnabled_; }

  // Creates (or empties) the file. False when it cannot be created. Once a
  // recording has finished, false.
  bool prepareToRecord();
  // Prepares when needed and starts the input. False when the file cannot be
  // created or the input cannot start; true while already recording.
  bool record();
  // Ends the recording: stops the input, writes what it delivered, closes
  // the file and tells the delegate (successfully) before returning, unless
  // the recording had already ended by itself. Harmless when not recording.
  void stop();
  bool isRecording() const { return recording_; }

  // Seconds of audio in the file: frames written ÷ sample rate.
  double currentTime() const;

  // Takes the level of the audio written since the previous update.
  void updateMeters();
  // The level the last update took, in dBFS: the root mean square of the
  // channel's samples (full scale 1), from -160 (silence, or no samples) up.
  // -160 for a channel the file does not have or with metering off.
  float averagePower(std::size_t channel) const;

 private:
  enum class Ending { none, stopped, ended, failed, abandoned };

  AudioRecorder(std::filesystem::path url, const AudioRecorderSettings& settings, int fileFormat,
                AudioCaptureFactory makeCapture);

  void takeFrames(const std::int16_t* samples, std::size_t frames);
  void finishInput(Ending ending);
  void writeLoop();
  void writeBlock(const std::vector<std::int16_t>& block);
  void meter(const std::vector<std::int16_t>& block, std::int64_t frames);
  void tellFinished(bool successfully);
  void tellEncodeError(const std::optional<std::string>& error);
  std::shared_ptr<AudioRecorderDelegate> delegate() const;

  const std::filesystem::path url_;
  const AudioRecorderSettings settings_;
  const int fileFormat_;
  const std::size_t channels_;
  AudioCaptureFactory makeCapture_;
  std::atomic<bool> meteringEnabled_{false};

  // The controlling thread's state.
  struct OpenFile;
  std::unique_ptr<OpenFile> file_;
  bool finished_ = false;
  std::unique_ptr<AudioCapture> capture_;
  std::thread writer_;
  std::atomic<bool> recording_{false};

  // Between the capture's thread and the writer.
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::vector<std::int16_t>> queue_;
  std::vector<std::vector<std::int16_t>> spare_;
  Ending ending_ = Ending::none;

  // The writer's own; read elsewhere through the atomics and the meters.
  bool writeFailed_ = false;
  std::atomic<std::int64_t> framesWritten_{0};
  std::vector<double> levelSums_;

  mutable std::mutex meterMutex_;
  std::vector<double> pendingSums_;
  std::int64_t pendingFrames_ = 0;
  std::vector<float> averagePowers_;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<AudioRecorderDelegate> delegate_;
};

}  // namespace platform::audio
