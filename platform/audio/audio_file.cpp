#include "platform/audio/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace platform::audio {

struct AudioFile::Impl {
  SNDFILE* file = nullptr;
  std::vector<float> interleaved;
  ~Impl() {
    if (file) sf_close(file);
  }
};

namespace {

AudioCommonFormat storedType(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return AudioCommonFormat::pcmInt16;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: return AudioCommonFormat::pcmInt32;
    case SF_FORMAT_DOUBLE: return AudioCommonFormat::pcmFloat64;
    default: return AudioCommonFormat::pcmFloat32;
  }
}

AudioFormat requireFormat(AudioCommonFormat type, double rate, std::uint32_t channels, bool interleaved,
                          const std::filesystem::path& path) {
  auto format = AudioFormat::make(type, rate, channels, interleaved);
  if (!format) throw AudioFileError("Unsupported audio format in " + path.string());
  return *format;
}

std::uint64_t littleEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The frames the data chunk of a WAV or CAF file claims, read from the
// header itself: libsndfile shortens a claim the file cannot hold without
// saying so. None for another layout, a chunk of the sizes a streaming
// writer leaves for "unknown", or a header that cannot be read. A handful
// of chunks come before the data in any file we would read; the bound keeps
// a hostile header from walking for ever.
std::optional<std::int64_t> wavDataChunkFrames(std::ifstream& in) {
  std::uint32_t blockAlign = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    const auto size = static_cast<std::uint32_t>(littleEndian(header + 4, 4));
    if (std::memcmp(header, "fmt ", 4) == 0) {
      unsigned char format[16];
      if (size < sizeof format || !in.read(reinterpret_cast<char*>(format), sizeof format)) return std::nullopt;
      blockAlign = static_cast<std::uint32_t>(littleEndian(format + 12, 2));
      in.seekg(static_cast<std::streamoff>(size - sizeof format + (size & 1)), std::ios::cur);
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (blockAlign == 0 || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::int64_t>(size / blockAlign);
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> cafDataChunkFrames(std::ifstream& in) {
  std::uint64_t bytesPerPacket = 0, framesPerPacket = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    const auto size = static_cast<std::int64_t>(bigEndian(header + 4, 8));
    if (std::memcmp(header, "desc", 4) == 0) {
      unsigned char description[32];
      if (size < 32 || !in.read(reinterpret_cast<char*>(description), sizeof description)) return std::nullopt;
      bytesPerPacket = bigEndian(description + 16, 4);
      framesPerPacket = bigEndian(description + 20, 4);
      in.seekg(static_cast<std::streamoff>(size - 32), std::ios::cur);
    } else if (std::memcmp(header, "data", 4) == 0) {
      // The size counts a four-byte edit count before the audio; -1 is
      // "unknown", the data running to the end of the file.
      if (bytesPerPacket == 0 || framesPerPacket != 1 || size < 4) return std::nullopt;
      return (size - 4) / static_cast<std::int64_t>(bytesPerPacket);
    } else {
      if (size < 0) return std::nullopt;
      in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> dataChunkFrames(const std::filesystem::path& path, int majorFormat) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (majorFormat == SF_FORMAT_WAV || majorFormat == SF_FORMAT_WAVEX) {
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
      return std::nullopt;
    }
    return wavDataChunkFrames(in);
  }
  if (majorFormat == SF_FORMAT_CAF) {
    if (!in.read(reinterpret_cast<char*>(head), 8) || std::memcmp(head, "caff", 4) != 0) return std::nullopt;
    return cafDataChunkFrames(in);
  }
  return std::nullopt;
}

}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path),
      impl_(std::make_unique<Impl>()),
      fileFormat_(*AudioFormat::make(AudioCommonFormat::pcmFloat32, 1, 1, false)),
      processingFormat_(fileFormat_) {
  SF_INFO info{};
  impl_->file = sf_open(path.c_str(), SFM_READ, &info);
  if (!impl_->file) {
    throw AudioFileError("Cannot open audio file " + path.string() + ": " + sf_strerror(nullptr));
  }
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    throw AudioFileError("Unsupported audio format in " + path.string());
  }
  const auto channels = static_cast<std::uint32_t>(info.channels);
  fileFormat_ = requireFormat(storedType(info.format), info.samplerate, channels, true, path);
  processingFormat_ = requireFormat(AudioCommonFormat::pcmFloat32, info.samplerate, channels, false, path);
  length_ = info.frames;
  headerLength_ = std::max(length_, dataChunkFrames(path, info.format & SF_FORMAT_TYPEMASK).value_or(0));
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

void AudioFile::read(PCMBuffer& buffer, std::uint32_t frames) {
  if (!(buffer.format() == processingFormat_)) {
    throw AudioFileError("Buffer format does not match the processing format of " + path_.string());
  }
  buffer.setFrameLength(0);
  const std::int64_t wanted =
      std::min<std::int64_t>({frames, buffer.frameCapacity(), std::max<std::int64_t>(0, length_ - position_)});
  if (wanted == 0) return;
  const std::uint32_t channels = processingFormat_.channelCount();
  float* const* planes = buffer.floatChannelData();
  sf_count_t got = 0;
  if (channels == 1) {
    got = sf_readf_float(impl_->file, planes[0], wanted);
  } else {
    impl_->interleaved.resize(static_cast<std::size_t>(wanted) * channels);
    got = sf_readf_float(impl_->file, impl_->interleaved.data(), wanted);
    const float* source = impl_->interleaved.data();
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* plane = planes[c];
      for (sf_count_t i = 0; i < got; ++i) plane[i] = source[static_cast<std::size_t>(i) * channels + c];
    }
  }
  buffer.setFrameLength(static_cast<std::uint32_t>(std::max<sf_count_t>(got, 0)));
  finishRead(got, wanted);
}

std::int64_t AudioFile::readInterleaved(float* destination, std::int64_t frames) {
  const std::int64_t wanted = std::clamp<std::int64_t>(length_ - position_, 0, std::max<std::int64_t>(frames, 0));
  if (wanted == 0) return 0;
  const sf_count_t got = sf_readf_float(impl_->file, destination, wanted);
  finishRead(got, wanted);
  return got;
}

void AudioFile::finishRead(std::int64_t got, std::int64_t wanted) {
  position_ += std::max<std::int64_t>(got, 0);
  if (got < wanted) {
    const int code = sf_error(impl_->file);
    const std::string where = "Failed to read audio file " + path_.string() + " at frame " + std::to_string(position_);
    if (code != SF_ERR_NO_ERROR) throw AudioFileError(where + ": " + sf_error_number(code));
    throw AudioFileEndedEarly(where + ": the data ends early");
  }
}

}  // namespace platform::audio
