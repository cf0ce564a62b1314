#include "kestrelvox/shared/audio/audio_converter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "kestrelvox/shared/base/text_format.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"

namespace kestrelvox {

namespace pa = platform::audio;

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  const std::string description = "Audio conversion failed: " + underlying.value_or("Unknown error");
  return AudioConverterError(Kind::conversionFailed, description, std::move(underlying));
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(Kind::sampleBufferCopyFailed,
                             "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                             std::nullopt, status);
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Kind::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description.");
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Kind::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer.");
}

namespace {

std::optional<pa::AudioFormat> monoFloat(double rate) {
  return pa::AudioFormat::make(pa::AudioCommonFormat::pcmFloat32, rate, 1, false);
}

pa::PCMBuffer makeBuffer(const pa::AudioFormat& format, std::uint64_t capacity) {
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
  auto buffer = pa::PCMBuffer::make(format, static_cast<std::uint32_t>(capacity));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  return std::move(*buffer);
}

// Hands `buffer` to the converter once, then reports the end of the input.
pa::ConverterInputBlock supplyOnce(const pa::PCMBuffer& buffer, std::shared_ptr<std::atomic<bool>> supplied) {
  return [&buffer, supplied](std::uint32_t, pa::ConverterInputStatus& status) -> const pa::PCMBuffer* {
    if (!supplied->exchange(true)) {
      status = pa::ConverterInputStatus::haveData;
      return &buffer;
    }
    status = pa::ConverterInputStatus::endOfStream;
    return nullptr;
  };
}

void appendChannel0(std::vector<float>& out, const pa::PCMBuffer& buffer) {
  if (buffer.frameLength() == 0 || !buffer.floatChannelData()) return;
  const float* data = buffer.floatChannelData()[0];
  out.insert(out.end(), data, data + buffer.frameLength());
}

}  // namespace

pa::AudioFormat AudioConverter::recognizerFormat() { return *monoFloat(16000); }

AudioConverter::AudioConverter(std::optional<pa::AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(recognizerFormat())), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"),
      targetFormat_([&] {
        auto format = monoFloat(sampleRate);
        if (!format) throw std::invalid_argument("AudioConverter: the sample rate must be finite and positive");
        return *format;
      }()),
      debug_(debug) {}

bool AudioConverter::isTargetFormat(const pa::AudioFormat& format) const {
  return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
         format.commonFormat() == targetFormat_.commonFormat() &&
         format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::extractFloatArray(const pa::PCMBuffer& buffer) {
  if (!buffer.floatChannelData() || buffer.frameLength() == 0) return {};
  std::vector<float> out(buffer.frameLength());
  buffer.copyChannelAsFloat(0, out.data(), buffer.frameLength());
  return out;
}

std::vector<float> AudioConverter::convertBuffer(const pa::PCMBuffer& buffer, const pa::AudioFormat& format) const {
  if (buffer.format().channelCount() > 2) return linearResample(buffer, format);
  auto converter = pa::SampleRateConverter::create(buffer.format(), format);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->setAlgorithm(pa::SampleRateConverterAlgorithm::mastering);
  converter->setQuality(pa::kConverterQualityMax);

  const double capacity =
      std::ceil(format.sampleRate() / buffer.format().sampleRate() * static_cast<double>(buffer.frameLength()));
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(capacity));
  auto output = makeBuffer(format, static_cast<std::uint64_t>(capacity));
  const auto input = supplyOnce(buffer, std::make_shared<std::atomic<bool>>(false));
  std::optional<std::string> error;
  if (converter->convert(output, error, input) == pa::ConverterOutputStatus::error) {
    throw AudioConverterError::conversionFailed(error);
  }
  appendChannel0(result, output);

  auto drain = makeBuffer(format, 4096);
  while (true) {
    const auto status = converter->convert(drain, error, input);
    if (status == pa::ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendChannel0(result, drain);
    if (status == pa::ConverterOutputStatus::endOfStream) break;
  }

  if (debug_) {
    logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  formatDouble(static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength())));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const pa::PCMBuffer& buffer, const pa::AudioFormat& format) const {
  if (!buffer.floatChannelData()) throw AudioConverterError::failedToCreateBuffer();
  const std::size_t n = buffer.frameLength();
  const std::uint32_t channels = buffer.format().channelCount();
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> mono(n, 0.0f);
  std::vector<float> channel(n);
  for (std::uint32_t c = 0; c < channels; ++c) {
    buffer.copyChannelAsFloat(c, channel.data(), static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) mono[i] += channel[i];
  }
  for (std::size_t i = 0; i < n; ++i) mono[i] = scale * mono[i];

  const double sourceRate = buffer.format().sampleRate();
  const double targetRate = format.sampleRate();
  if (sourceRate == targetRate) return mono;

  const double ratio = sourceRate / targetRate;
  const std::size_t outCount = static_cast<std::size_t>(static_cast<double>(n) / ratio);
  std::vector<float> out(outCount, 0.0f);
  for (std::size_t i = 0; i < outCount; ++i) {
    const double position = ratio * static_cast<double>(i);
    const std::size_t k = static_cast<std::size_t>(position);
    if (k + 1 < n) {
      const float frac = static_cast<float>(position - static_cast<double>(k));
      out[i] = (1.0f - frac) * mono[k] + mono[k + 1] * frac;
    } else if (k < n) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " + formatDouble(sourceRate) +
                  "Hz → " + formatDouble(targetRate) + "Hz");
  }
  return out;
}

std::vector<float> AudioConverter::extractMonoFloat32(const pa::PCMBuffer& buffer) const {
  if (buffer.frameLength() == 0) return {};
  const auto& format = buffer.format();
  if (format.channelCount() == 1 && format.commonFormat() == pa::AudioCommonFormat::pcmFloat32 &&
      !format.isInterleaved()) {
    return extractFloatArray(buffer);
  }
  const auto mono = monoFloat(format.sampleRate());
  if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
  auto converter = pa::SampleRateConverter::create(format, *mono);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  auto output = makeBuffer(*mono, buffer.frameCapacity());
  std::optional<std::string> error;
  if (converter->convert(output, error, supplyOnce(buffer, std::make_shared<std::atomic<bool>>(false))) ==
      pa::ConverterOutputStatus::error) {
    throw AudioConverterError::conversionFailed(error);
  }
  std::vector<float> out;
  appendChannel0(out, output);
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  pa::AudioFile file(path);
  const auto& format = file.processingFormat();
  const auto blockFrames = static_cast<std::uint32_t>(std::max(4096.0, std::trunc(format.sampleRate())));
  std::vector<float> collected;
  collected.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, file.length())));
  std::optional<pa::PCMBuffer> block;
  while (file.framePosition() < file.length()) {
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::int64_t>(file.length() - file.framePosition(), blockFrames));
    if (!block) block = makeBuffer(format, std::max(frames, blockFrames));
    // A failing read ends the call with its error wherever it happens: audio
    // cut short is not a successful conversion.
    file.read(*block, frames);
    if (block->frameLength() == 0) break;
    const auto mono = extractMonoFloat32(*block);
    collected.insert(collected.end(), mono.begin(), mono.end());
  }
  if (collected.empty()) return {};
  if (format.sampleRate() != targetFormat_.sampleRate()) {
    return resampleWithAVAudio(collected, format.sampleRate(), targetFormat_.sampleRate());
  }
  return collected;
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double from, double to) const {
  const auto source = monoFloat(from);
  if (!source) throw AudioConverterError::failedToCreateSourceFormat();
  auto buffer = makeBuffer(*source, samples.size());
  if (!samples.empty()) std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  const auto destination = monoFloat(to);
  if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
  return convertBuffer(buffer, *destination);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleBuffer(const pa::PCMBuffer& buffer) const {
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_);
}

pa::PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const pa::SampleBuffer& sampleBuffer) const {
  if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
  const auto format = sampleBuffer.formatDescription->makeFormat();
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  if (sampleBuffer.numSamples < 0) throw AudioConverterError::failedToCreateBuffer();
  auto buffer = makeBuffer(*format, static_cast<std::uint64_t>(sampleBuffer.numSamples));
  buffer.setFrameLength(buffer.frameCapacity());
  if (sampleBuffer.numSamples > 0) {
    const std::int32_t status = pa::copyPCMData(sampleBuffer, 0, sampleBuffer.numSamples, buffer);
    if (status != pa::kSampleBufferNoError) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const pa::SampleBuffer& sampleBuffer) const {
  const auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  return convertBuffer(buffer, targetFormat_);
}

}  // namespace kestrelvox
