#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Description of PCM audio as the engine's audio code passes it around.
namespace platform::audio {

// The sample type; the raw values are the ones stored formats use.
enum class AudioCommonFormat : int {
  otherFormat = 0,
  pcmFloat32 = 1,
  pcmFloat64 = 2,
  pcmInt16 = 3,
  pcmInt32 = 4,
};

// Bytes of one sample of one channel; 0 for otherFormat.
std::size_t bytesPerSample(AudioCommonFormat format);

class AudioFormat {
 public:
  // Refuses (no value) a sample rate that is not finite and positive, a
  // channel count of 0 or above 1024, and otherFormat.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channelCount, bool interleaved);

  AudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  // Mono audio has one plane either way; it reports what it was made with.
  bool isInterleaved() const { return interleaved_; }
  // For logs: "<channels> ch, <rate> Hz, <type>, (non-)interleaved".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;

 private:
  AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
      : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {}

  AudioCommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channelCount_;
  bool interleaved_;
};

}  // namespace platform::audio
