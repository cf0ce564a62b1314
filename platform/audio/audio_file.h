#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

// Reading audio files (WAV, CAF, FLAC, Ogg/Vorbis, AIFF and whatever else the
// installed libsndfile decodes).
namespace platform::audio {

// Opening or reading a file failed; what() names the file and the reason.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's data ended, without a decoding or reading error, before the
// frames its header claims: a file cut short, for instance a recording whose
// writer crashed. The frames read before the end have been delivered.
class AudioFileEndedEarly : public AudioFileError {
 public:
  using AudioFileError::AudioFileError;
};

class AudioFile {
 public:
  // Throws AudioFileError when the file is missing or not audio, its header
  // reports no sample rate or no channels, or it is a WAV file of integer or
  // float samples that do not fill whole bytes (e.g. 7 bits per sample) or
  // whose block alignment disagrees with them; the message names the format.
  explicit AudioFile(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // The stored sample type (16-bit integer for 16-bit PCM, and so on; float
  // for compressed formats), the file's rate and channel count, interleaved.
  const AudioFormat& fileFormat() const { return fileFormat_; }
  // What read() delivers: 32-bit float, non-interleaved, at the file's rate
  // and channel count. Integer samples are scaled to [-1, 1).
  const AudioFormat& processingFormat() const { return processingFormat_; }
  // Frames in the file, as its header reports them. For a WAV or CAF file
  // whose data chunk claims more bytes than the file holds this is what it
  // holds.
  std::int64_t length() const { return length_; }
  // Frames the header claims: length(), or for such a WAV or CAF file the
  // larger count its data chunk claims.
  std::int64_t headerLength() const { return headerLength_; }
  std::int64_t framePosition() const { return position_; }

  // Reads min(frames, buffer capacity, frames left) frames into `buffer`
  // (which must be in the processing format) and sets its frame length. A
  // file that ends or fails before delivering them throws: a short read is
  // never passed off as the end of the file. Data that simply ends throws
  // AudioFileEndedEarly with the frames it did hold in `buffer` (its frame
  // length set) and the position past them; a read error throws
  // AudioFileError.
  void read(PCMBuffer& buffer, std::uint32_t frames);
  // Reads min(frames, frames left) frames straight into `destination` as
  // interleaved 32-bit floats (frames times channels values; for one channel
  // just the samples) and returns how many were read; fails like read(),
  // the frames read before an early end left in `destination`.
  std::int64_t readInterleaved(float* destination, std::int64_t frames);

 private:
  struct Impl;
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
  AudioFormat fileFormat_;
  AudioFormat processingFormat_;
  std::int64_t length_ = 0;
  std::int64_t headerLength_ = 0;
  std::int64_t position_ = 0;

  // Advances past `got` of `wanted` frames, or throws for a short read.
  void finishRead(std::int64_t got, std::int64_t wanted);
};

}  // namespace platform::audio
