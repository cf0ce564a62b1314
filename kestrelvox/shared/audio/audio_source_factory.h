#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"

namespace platform::audio {
class AudioFile;
class SampleRateConverter;
}

namespace kestrelvox {

class AudioSourceError : public std::runtime_error {
 public:
  // what() is "Processing failed: " followed by the message.
  static AudioSourceError processingFailed(const std::string& message) { return AudioSourceError(message); }
  const std::string& message() const { return message_; }

 private:
  explicit AudioSourceError(const std::string& message)
      : std::runtime_error("Processing failed: " + message), message_(message) {}
  std::string message_;
};

struct DiskBackedSourceResult {
  DiskBackedAudioSampleSource source;
  double loadDuration = 0;  // wall-clock seconds of the whole call
};

class AudioSourceFactory {
 public:
  AudioSourceFactory();

  // Converts any readable audio file, block by block, into a temporary file
  // "kestrelvox-streaming-<UUID>.raw" of mono floats at `targetSampleRate`
  // in the temporary directory, and opens it. Every failure is an
  // AudioSourceError (a rate <= 0 included) and leaves no temporary file.
  DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;
  // As above, but a file holding a NaN or infinite sample is refused before
  // it is converted (the filter would spread the sample over its neighbours
  // and a check of the converted samples would name the wrong one): `refuse`
  // is called once, after the temporary file is gone, with the text of
  // nonFiniteSampleProblem for the first such frame counted at the file's
  // own rate; should it return, the call fails with an AudioSourceError.
  DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate,
                                              const NonFiniteSampleRefusal& refuse) const;

 private:
  std::filesystem::path makeTemporaryURL() const;
  // The samples written; stops at the first non-finite frame when `problem`
  // is given, and sets it.
  std::int64_t streamConvert(platform::audio::AudioFile& audioFile, platform::audio::SampleRateConverter& converter,
                             int handle, std::optional<std::string>* problem) const;

  AppLogger logger_;
};

}  // namespace kestrelvox
