#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sample_buffer.h"

// Audio from any source the engine accepts, as mono 32-bit float samples at
// one target rate. Channel 0 of the converted audio is returned in the value
// range of the input (nothing is normalised or clipped).
//
// Channels: buffers of one or two channels (and every file block) are folded
// to mono by the platform converter, which averages the channels (see
// platform/audio/sample_rate_converter.h); buffers of more than two channels
// take a manual path that averages the channels and resamples linearly.
namespace platform::audio {
class AudioFile;
}

namespace kestrelvox {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Kind {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // `underlying` is the platform converter's error description, if any.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Kind kind() const { return kind_; }
  const std::optional<std::string>& underlyingError() const { return underlying_; }
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(Kind kind, const std::string& description, std::optional<std::string> underlying = {},
                      std::int32_t status = 0)
      : std::runtime_error(description), kind_(kind), underlying_(std::move(underlying)), status_(status) {}
  Kind kind_;
  std::optional<std::string> underlying_;
  std::int32_t status_;
};

// Audio files whose data ends before the frames their header claims (a
// recording whose writer crashed) are read as far as they go, wherever the
// engine converts a file; a read that fails on damaged data still fails.
// Once `file` has been read to where its data ended, this says so through
// `logger` as a warning naming the file and both counts; it says nothing
// when no frame is missing.
void warnIfCutShort(const AppLogger& logger, const platform::audio::AudioFile& file);

// nonFiniteSampleProblem's text (audio_sample_source.h) for the earliest
// frame of `buffer` holding a NaN or infinite sample in any channel, counted
// from `firstFrame`: a frame is the caller's position in the audio whatever
// its channel count. None when every sample is finite, and for integer
// samples, which always are.
std::optional<std::string> nonFiniteFrameProblem(const platform::audio::PCMBuffer& buffer,
                                                 std::uint64_t firstFrame = 0);

class AudioConverter {
 public:
  // No format means the recognizers' format: 32-bit float, 16 kHz, mono,
  // non-interleaved.
  explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt, bool debug = false);
  // 32-bit float mono non-interleaved at `sampleRate`. Throws
  // std::invalid_argument when the rate is not finite and positive.
  explicit AudioConverter(double sampleRate, bool debug = false);

  static platform::audio::AudioFormat recognizerFormat();
  const platform::audio::AudioFormat& targetFormat() const { return targetFormat_; }

  // The whole file, mono, at the target rate. Opening and reading errors are
  // platform::audio::AudioFileError; a read that fails part-way through the
  // file fails the call. A file whose data ends before the frames its header
  // claims (a recording cut short) is converted as far as it goes, with a
  // warning naming the file and both counts.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
  // As above, but a file holding a NaN or infinite sample is refused before
  // it is resampled: the filter spreads such a sample over its neighbours,
  // so a check of the converted samples would name the wrong one. `refuse`
  // is called once with nonFiniteSampleProblem's text for the first such
  // frame, counted at the file's own rate, and throws the caller's error;
  // should it return, the call fails with conversionFailed.
  using NonFiniteSampleRefusal = kestrelvox::NonFiniteSampleRefusal;
  std::vector<float> resampleAudioFile(const std::filesystem::path& path, const NonFiniteSampleRefusal& refuse) const;
  std::vector<float> resampleBuffer(const platform::audio::PCMBuffer& buffer) const;
  // Mono samples at `sampleRate`, brought to the target rate.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
  // The sample buffer's audio as a PCM buffer in its own format.
  platform::audio::PCMBuffer extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

 private:
  std::vector<float> convertBuffer(const platform::audio::PCMBuffer& buffer,
                                   const platform::audio::AudioFormat& format) const;
  std::vector<float> linearResample(const platform::audio::PCMBuffer& buffer,
                                    const platform::audio::AudioFormat& format) const;
  std::vector<float> resampleWithAVAudio(std::span<const float> samples, double from, double to) const;
  static std::vector<float> extractFloatArray(const platform::audio::PCMBuffer& buffer);
  // The debug line of a conversion through the platform converter.
  void logConversion(std::uint64_t inputFrames, std::size_t outputCount) const;
  bool isTargetFormat(const platform::audio::AudioFormat& format) const;

  AppLogger logger_;
  platform::audio::AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace kestrelvox
