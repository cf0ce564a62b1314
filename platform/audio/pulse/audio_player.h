#pragma once

#include <pulse/stream.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/pulse/pulse_main_loop.h"

// Playing an audio file on the sound server's default output.
namespace platform::audio {

// Plays one file, read with libsndfile as it plays. The end of a playback is
// reported on a thread of the player's own; stop() ends a playback quietly.
// play, stop and the destructor belong to one controlling thread.
class AudioPlayer {
 public:
  using FinishCallback = std::function<void(bool successfully)>;

  // Opens the file. Throws AudioFileError (its description names the file
  // and the reason) when it is not readable audio.
  explicit AudioPlayer(const std::filesystem::path& path,
                       PulseMainLoop::Clock::duration timeLimit = std::chrono::seconds(2));
  // Stops a playback still running, without a report.
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Seconds of audio in the file.
  double duration() const { return duration_; }

  // Called once at the end of each playback that was not stopped: true when
  // all of the audio played, false when the output or the file failed. It
  // must not destroy the player.
  void setOnFinish(FinishCallback onFinish);

  // Plays the file from its start. True while already playing; false when
  // the sound server cannot be reached or cannot play the file's format.
  bool play();
  // Ends the playback at once; no finish report follows.
  void stop();
  bool isPlaying() const;

 private:
  static void streamStateChanged(pa_stream* stream, void* userdata);
  static void streamWritable(pa_stream* stream, std::size_t bytes, void* userdata);
  static void streamDrained(pa_stream* stream, int success, void* userdata);

  // With the loop's lock held.
  void fill(pa_stream* stream, std::size_t bytes);
  void dropStream();
  void finish(bool successfully);
  void waitForFinish();

  const std::filesystem::path path_;
  const PulseMainLoop::Clock::duration timeLimit_;
  PulseMainLoop& loop_;
  std::unique_ptr<AudioFile> file_;
  double duration_ = 0;

  // Under the loop's lock.
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;
  bool started_ = false;
  std::optional<PCMBuffer> block_;
  std::vector<float> interleaved_;

  // Between the loop's thread, the reporting thread and the controller.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FinishCallback onFinish_;
  std::optional<bool> outcome_;
  bool stopping_ = false;
  bool playing_ = false;
  std::thread reporter_;
};

}  // namespace platform::audio
