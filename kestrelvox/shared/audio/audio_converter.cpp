#include "kestrelvox/shared/audio/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"
#include "platform/sys/memory_advice.h"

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

void appendChannel0(std::vector<float>& out, const pa::PCMBuffer& buffer) {
  if (buffer.frameLength() == 0 || !buffer.floatChannelData()) return;
  const float* data = buffer.floatChannelData()[0];
  out.insert(out.end(), data, data + buffer.frameLength());
}

// Conversions run in bounded pieces: the input is handed to the converter a
// piece at a time where it is not already one buffer, and the output comes
// back a piece at a time, each appended to the result once. Memory is the
// pieces plus the result.
constexpr std::uint32_t kInputPieceFrames = 65536;

// The converter of every resampling here: steep linear-phase filter at the
// highest quality.
std::unique_ptr<pa::SampleRateConverter> makeConverter(const pa::AudioFormat& input, const pa::AudioFormat& output) {
  auto converter = pa::SampleRateConverter::create(input, output);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->setAlgorithm(pa::SampleRateConverterAlgorithm::mastering);
  converter->setQuality(pa::kConverterQualityMax);
  return converter;
}

// The next piece of input, or nullptr at its end; a piece stays valid until
// the next call.
using NextPiece = std::function<const pa::PCMBuffer*()>;

// Runs `converter` over every piece until the end of the input and of what
// the filter holds, appending channel 0 of its output to `result`. Each
// convert call gets one piece (after it the input block answers "no data
// now"), so an output buffer with room for one piece's output takes all of
// it and nothing is queued and copied again inside the converter.
void collect(pa::SampleRateConverter& converter, const NextPiece& next, std::uint64_t outputFrames,
             std::vector<float>& result) {
  auto output = makeBuffer(converter.outputFormat(), std::max<std::uint64_t>(outputFrames, 1));
  bool handedOut = false;
  bool ended = false;
  const pa::ConverterInputBlock feed = [&](std::uint32_t, pa::ConverterInputStatus& status) -> const pa::PCMBuffer* {
    const pa::PCMBuffer* piece = nullptr;
    if (!ended && !handedOut) {
      piece = next();
      ended = piece == nullptr;
      handedOut = !ended;
    }
    status = piece ? pa::ConverterInputStatus::haveData
                   : (ended ? pa::ConverterInputStatus::endOfStream : pa::ConverterInputStatus::noDataNow);
    return piece;
  };
  while (true) {
    handedOut = false;
    std::optional<std::string> error;
    const auto status = converter.convert(output, error, feed);
    if (status == pa::ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    appendChannel0(result, output);
    if (status == pa::ConverterOutputStatus::endOfStream) break;
  }
}

// Output room for one piece of `frames` input frames: the converted count
// and some slack for what the filter releases, within reason.
std::uint64_t pieceOutputFrames(double frames, double ratio) {
  return static_cast<std::uint64_t>(std::clamp(std::ceil(frames * ratio) + 4096.0, 4096.0, 1048576.0));
}

// Reserves room for `count` samples in `result`, which is about to be
// filled once from start to end.
void reserveResult(std::vector<float>& result, std::size_t count) {
  result.reserve(count);
  platform::sys::adviseHugePages(result.data(), result.capacity() * sizeof(float));
}

// Room for `frames` input frames converted by `ratio`, as a 32-bit frame
// count.
std::size_t convertedCapacity(double frames, double ratio) {
  const double capacity = std::ceil(ratio * frames);
  if (capacity > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
  return static_cast<std::size_t>(capacity);
}

// The header's frame count is only a claim (a FLAC header may announce 2^36
// frames over a few bytes): reserve for a few minutes of it at most and let
// a longer file grow the result as it is actually read.
constexpr std::int64_t kMostReservedFrames = std::int64_t{1} << 23;

// A mono file already at the target rate: its samples are the result, read
// straight into it with no converter and no copy. The result is sized from
// the header's claim only as far as the file's bytes could hold that many
// frames (one byte each at the least, for uncompressed data) and grows for a
// file that holds more. A file cut short ends the result where its data ends.
std::vector<float> readMonoFile(pa::AudioFile& file) {
  std::error_code error;
  const auto bytes = static_cast<std::int64_t>(
      std::min<std::uintmax_t>(std::filesystem::file_size(file.path(), error), std::uint64_t{1} << 40));
  const std::int64_t claimed = std::clamp<std::int64_t>(file.length(), 0, std::max(kMostReservedFrames, error ? 0 : bytes));
  std::vector<float> result;
  reserveResult(result, static_cast<std::size_t>(claimed));
  result.resize(static_cast<std::size_t>(claimed));
  std::size_t filled = 0;
  try {
    while (file.framePosition() < file.length()) {
      if (filled == result.size()) result.resize(std::max<std::size_t>(2 * result.size(), kInputPieceFrames));
      filled += static_cast<std::size_t>(
          file.readInterleaved(result.data() + filled, static_cast<std::int64_t>(result.size() - filled)));
    }
  } catch (const pa::AudioFileEndedEarly&) {
    filled = static_cast<std::size_t>(file.framePosition());
  }
  result.resize(filled);
  return result;
}

// The earliest frame of the first `frames` frames of `planes` holding a
// NaN or infinite sample in any channel, with that sample.
template <typename Sample>
std::optional<std::pair<std::uint32_t, Sample>> firstNonFiniteFrame(const Sample* const* planes, bool interleaved,
                                                                     std::uint32_t channels, std::uint32_t stride,
                                                                     std::uint32_t frames) {
  std::optional<std::pair<std::uint32_t, Sample>> found;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const Sample* samples = interleaved ? planes[0] + c : planes[c];
    // Only frames before the earliest found so far can be earlier.
    for (std::uint32_t f = 0; f < frames; ++f) {
      if (!std::isfinite(samples[static_cast<std::size_t>(f) * stride])) {
        found.emplace(f, samples[static_cast<std::size_t>(f) * stride]);
        frames = f;
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> nonFiniteFrameProblem(const pa::PCMBuffer& buffer, std::uint64_t firstFrame) {
  const bool interleaved = buffer.format().isInterleaved();
  const std::uint32_t channels = buffer.format().channelCount();
  const auto text = [&](const auto& found) -> std::optional<std::string> {
    if (!found) return std::nullopt;
    return nonFiniteSampleText(static_cast<std::int64_t>(firstFrame + found->first), static_cast<float>(found->second));
  };
  if (const float* const* planes = buffer.floatChannelData()) {
    return text(firstNonFiniteFrame(planes, interleaved, channels, buffer.stride(), buffer.frameLength()));
  }
  if (const double* const* planes = buffer.doubleChannelData()) {
    return text(firstNonFiniteFrame(planes, interleaved, channels, buffer.stride(), buffer.frameLength()));
  }
  return std::nullopt;
}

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
  auto converter = makeConverter(buffer.format(), format);
  const std::size_t capacity = convertedCapacity(buffer.frameLength(), format.sampleRate() / buffer.format().sampleRate());
  std::vector<float> result;
  reserveResult(result, capacity);
  // The buffer is one piece, handed over once; the output has room for all
  // of it.
  bool supplied = false;
  collect(
      *converter, [&]() { return std::exchange(supplied, true) ? nullptr : &buffer; }, capacity, result);
  logConversion(buffer.frameLength(), result.size());
  return result;
}

void AudioConverter::logConversion(std::uint64_t inputFrames, std::size_t outputCount) const {
  if (!debug_) return;
  logger_.debug(
      "Audio conversion: " + std::to_string(inputFrames) + " samples → " + std::to_string(outputCount) +
      " samples, ratio: " + formatDouble(static_cast<double>(outputCount) / static_cast<double>(inputFrames)));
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

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  return resampleAudioFile(path, nullptr);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path,
                                                     const NonFiniteSampleRefusal& refuse) const {
  // The first non-finite frame met so far, found in the file's own samples.
  std::optional<std::string> problem;
  const auto refuseProblem = [&] {
    if (!problem) return;
    refuse(*problem);
    throw AudioConverterError::conversionFailed(*problem);
  };
  pa::AudioFile file(path);
  const auto& format = file.processingFormat();
  const double fileRate = format.sampleRate();
  // One converter streams the whole file: each one-second block is folded
  // to mono and, when the rates differ, resampled as it is read. The samples
  // equal those of folding the whole file first and resampling it in one
  // piece.
  const auto destination = monoFloat(targetFormat_.sampleRate());
  if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
  if (format.channelCount() == 1 && fileRate == destination->sampleRate()) {
    auto samples = readMonoFile(file);
    if (refuse) problem = nonFiniteSampleProblem(samples);
    refuseProblem();
    warnIfCutShort(logger_, file);
    return samples;
  }
  auto converter = makeConverter(format, *destination);

  const auto blockFrames = static_cast<std::uint32_t>(std::max(4096.0, std::trunc(fileRate)));
  std::vector<float> result;
  reserveResult(result, convertedCapacity(static_cast<double>(std::clamp<std::int64_t>(file.length(), 0,
                                                                                       kMostReservedFrames)),
                                          destination->sampleRate() / fileRate));
  auto block = makeBuffer(format, blockFrames);
  std::uint64_t framesRead = 0;
  bool ended = false;
  // A read that fails (a decoding or reading error) ends the call with its
  // error: those frames are damaged, not missing. Data that ends before the
  // header's count is a file cut short and is converted as far as it goes;
  // see warnIfCutShort.
  const NextPiece next = [&]() -> const pa::PCMBuffer* {
    if (ended || file.framePosition() >= file.length()) return nullptr;
    try {
      file.read(block, blockFrames);
    } catch (const pa::AudioFileEndedEarly&) {
      ended = true;
    }
    if (block.frameLength() == 0) return nullptr;
    // Checked before the block reaches the converter; a refused file ends
    // here, and the refusal is raised once the converter is out of the way.
    if (refuse) problem = nonFiniteFrameProblem(block, framesRead);
    if (problem) return nullptr;
    framesRead += block.frameLength();
    return &block;
  };
  collect(*converter, next, pieceOutputFrames(blockFrames, destination->sampleRate() / fileRate), result);
  refuseProblem();
  if (fileRate != destination->sampleRate() && framesRead > 0) logConversion(framesRead, result.size());
  warnIfCutShort(logger_, file);
  return result;
}

void warnIfCutShort(const AppLogger& logger, const pa::AudioFile& file) {
  // A recording cut short by a crash (its header written ahead of its data)
  // must still be read: the dictation application transcribes what it holds
  // rather than losing it. The shortfall is said, never hidden.
  const std::int64_t claimed = std::max(file.length(), file.headerLength());
  if (file.framePosition() >= claimed) return;
  logger.warning("Audio file " + file.path().string() + " is cut short: its header claims " +
                  std::to_string(claimed) + " frames, it holds " + std::to_string(file.framePosition()) +
                  "; converting the frames it holds.");
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double from, double to) const {
  const auto source = monoFloat(from);
  if (!source) throw AudioConverterError::failedToCreateSourceFormat();
  const auto destination = monoFloat(to);
  if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
  auto converter = makeConverter(*source, *destination);
  std::vector<float> result;
  reserveResult(result, convertedCapacity(static_cast<double>(samples.size()), to / from));
  auto piece = makeBuffer(*source, std::min<std::size_t>(std::max<std::size_t>(samples.size(), 1), kInputPieceFrames));
  std::size_t offset = 0;
  const NextPiece next = [&]() -> const pa::PCMBuffer* {
    const std::size_t frames = std::min<std::size_t>(samples.size() - offset, piece.frameCapacity());
    if (frames == 0) return nullptr;
    std::copy_n(samples.data() + offset, frames, piece.floatChannelData()[0]);
    piece.setFrameLength(static_cast<std::uint32_t>(frames));
    offset += frames;
    return &piece;
  };
  collect(*converter, next, pieceOutputFrames(piece.frameCapacity(), to / from), result);
  logConversion(samples.size(), result.size());
  return result;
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
