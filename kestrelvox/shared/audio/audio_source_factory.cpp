#include "kestrelvox/shared/audio/audio_source_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/sample_rate_converter.h"
#include "platform/sys/directories.h"

namespace kestrelvox {

namespace pa = platform::audio;

namespace {

constexpr std::uint32_t kInputBlockFrames = 16384;

AudioSourceError failedToAllocateBuffer(const std::string& kind, std::int64_t requestedFrames) {
  std::string lower = kind;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return AudioSourceError::processingFailed("Failed to allocate " + lower + " buffer (" +
                                            std::to_string(requestedFrames) + " frames)");
}

void writeAll(int fd, const void* data, std::size_t bytes) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t written = ::write(fd, at, bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot write the temporary audio file");
    }
    at += written;
    bytes -= static_cast<std::size_t>(written);
  }
}

// Closes the descriptor when the call ends, however it ends.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    const int toClose = fd;
    fd = -1;
    if (::close(toClose) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot close the temporary audio file");
    }
  }
};

// Deletes the temporary file unless the call succeeded and handed it on.
struct TemporaryFileGuard {
  std::filesystem::path path;
  bool armed = false;
  ~TemporaryFileGuard() {
    if (!armed) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::filesystem::path AudioSourceFactory::makeTemporaryURL() const {
  return platform::sys::temporaryDirectory() / ("kestrelvox-streaming-" + Uuid::random().toString() + ".raw");
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                int targetSampleRate) const {
  return makeDiskBackedSource(url, targetSampleRate, nullptr);
}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                int targetSampleRate,
                                                                const NonFiniteSampleRefusal& refuse) const {
  const auto start = std::chrono::steady_clock::now();
  if (targetSampleRate <= 0) {
    throw AudioSourceError::processingFailed("Invalid target sample rate " + std::to_string(targetSampleRate));
  }
  std::optional<std::string> problem;
  // The guard's scope ends before a refusal is raised, so a refused file
  // leaves nothing behind.
  {
    TemporaryFileGuard temporary;
    try {
      pa::AudioFile audioFile(url);
      const pa::AudioFormat& inputFormat = audioFile.processingFormat();
      const auto outputFormat =
          *pa::AudioFormat::make(pa::AudioCommonFormat::pcmFloat32, targetSampleRate, 1, false);

      const auto path = makeTemporaryURL();
      FileHandle handle;
      handle.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (handle.fd < 0) {
        throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
      }
      temporary.path = path;
      temporary.armed = true;

      auto converter = pa::SampleRateConverter::create(inputFormat, outputFormat);
      if (!converter) {
        throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                 "; failed to create converter");
      }
      logger_.debug("Streaming conversion " + formatDouble(inputFormat.sampleRate()) + "Hz×" +
                    std::to_string(inputFormat.channelCount()) + "ch → " + formatDouble(outputFormat.sampleRate()) +
                    "Hz×" + std::to_string(outputFormat.channelCount()) + "ch");

      std::int64_t written = 0;
      try {
        written = streamConvert(audioFile, *converter, handle.fd, refuse ? &problem : nullptr);
      } catch (const std::exception& error) {
        logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
        throw;
      }
      if (!problem) {
        // The file is read back through the page cache right away; forcing
        // it to disk first would only cost time.
        handle.close();

        const auto size = std::filesystem::file_size(path);
        logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        auto source = DiskBackedAudioSampleSource::open(path);
        temporary.armed = false;  // the source owns the file now
        if (source.sampleCount() != written) {
          logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                          ", tracked=" + std::to_string(written) + "); continuing");
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return DiskBackedSourceResult{std::move(source), elapsed};
      }
    } catch (const AudioSourceError&) {
      throw;
    } catch (const std::exception& error) {
      const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
      logger_.error(text);
      throw AudioSourceError::processingFailed(text);
    }
  }
  // Only a conversion that found a problem gets here.
  refuse(*problem);
  throw AudioSourceError::processingFailed(*problem);
}

std::int64_t AudioSourceFactory::streamConvert(pa::AudioFile& audioFile, pa::SampleRateConverter& converter,
                                               int handle, std::optional<std::string>* problem) const {
  auto input = pa::PCMBuffer::make(audioFile.processingFormat(), kInputBlockFrames);
  if (!input) throw failedToAllocateBuffer("Input", kInputBlockFrames);

  const double inputRate = converter.inputFormat().sampleRate();
  const double outputRate = converter.outputFormat().sampleRate();
  const double wanted = std::ceil(outputRate * kInputBlockFrames / inputRate);
  const auto requested = static_cast<std::uint32_t>(std::min(wanted, 4294967295.0));
  auto output = pa::PCMBuffer::make(converter.outputFormat(), std::max<std::uint32_t>(requested, 1024));
  if (!output) throw failedToAllocateBuffer("Output", requested);

  bool endOfInput = false;
  bool dataEnded = false;
  std::uint64_t framesRead = 0;
  std::optional<std::string> readError;
  const pa::ConverterInputBlock feed = [&](std::uint32_t, pa::ConverterInputStatus& status) -> const pa::PCMBuffer* {
    if (endOfInput) {
      status = pa::ConverterInputStatus::endOfStream;
      return nullptr;
    }
    const std::int64_t remaining = std::max<std::int64_t>(0, audioFile.length() - audioFile.framePosition());
    const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(kInputBlockFrames, remaining));
    input->setFrameLength(0);
    if (frames > 0) {
      try {
        audioFile.read(*input, frames);
      } catch (const pa::AudioFileEndedEarly&) {
        // Cut short: what the file holds is converted, the shortfall said
        // once the conversion ends.
        dataEnded = true;
      } catch (const pa::AudioFileError& error) {
        readError = error.what();
        input->setFrameLength(0);
      }
    }
    if (input->frameLength() > 0 && problem) {
      // Checked before the block reaches the converter, counted in the
      // file's frames.
      *problem = nonFiniteFrameProblem(*input, framesRead);
      framesRead += input->frameLength();
    }
    if (input->frameLength() == 0 || (problem && *problem)) {
      endOfInput = true;
      status = pa::ConverterInputStatus::endOfStream;
      return nullptr;
    }
    endOfInput = dataEnded;
    status = pa::ConverterInputStatus::haveData;
    return &*input;
  };

  std::int64_t total = 0;
  while (true) {
    output->setFrameLength(0);
    std::optional<std::string> error;
    const auto status = converter.convert(*output, error, feed);
    if (status == pa::ConverterOutputStatus::error) {
      throw AudioSourceError::processingFailed("Audio conversion failed: " + error.value_or("Unknown error"));
    }
    if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
    if (problem && *problem) return total;
    if (output->frameLength() > 0) {
      if (!output->floatChannelData()) throw AudioSourceError::processingFailed("Missing channel data during conversion");
      writeAll(handle, output->floatChannelData()[0], output->frameLength() * sizeof(float));
      total += output->frameLength();
    }
    if (status == pa::ConverterOutputStatus::endOfStream) {
      warnIfCutShort(logger_, audioFile);
      return total;
    }
  }
}

}  // namespace kestrelvox
