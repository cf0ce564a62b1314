#include "platform/audio/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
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

std::uint32_t littleEndian(const char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::uint64_t bigEndian(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The two chunks of a RIFF or RF64 WAVE header the reader checks itself: the
// first 40 bytes of the format chunk and the size the data chunk claims. A
// handful of chunks come before them in any file we would read; the bound
// keeps a hostile header from walking for ever.
struct WaveChunks {
  std::array<char, 40> fmt{};
  std::uint32_t fmtSize = 0;  // 0: no format chunk was found
  std::optional<std::uint32_t> dataSize;
};

std::optional<WaveChunks> readWaveChunks(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 12> riff{};
  if (!in.read(riff.data(), riff.size())) return std::nullopt;
  const std::string_view kind(riff.data(), 4);
  if ((kind != "RIFF" && kind != "RF64") || std::string_view(riff.data() + 8, 4) != "WAVE") return std::nullopt;
  WaveChunks chunks;
  for (int chunk = 0; chunk < 64 && (chunks.fmtSize == 0 || !chunks.dataSize); ++chunk) {
    std::array<char, 8> header{};
    if (!in.read(header.data(), header.size())) break;
    const std::uint32_t size = littleEndian(header.data() + 4, 4);
    const std::string_view name(header.data(), 4);
    if (name == "fmt " && chunks.fmtSize == 0) {
      const auto kept = std::min<std::streamsize>(size, chunks.fmt.size());
      if (size < 16 || !in.read(chunks.fmt.data(), kept)) break;
      chunks.fmtSize = size;
      in.seekg(static_cast<std::streamoff>(size - kept) + (size & 1), std::ios::cur);
      continue;
    }
    if (name == "data" && !chunks.dataSize) chunks.dataSize = size;
    in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
  }
  return chunks;
}

// What is wrong with the sample layout a WAV file's format chunk declares,
// if anything. libsndfile decodes every PCM width from 1 to 8 bits as 8-bit
// samples and trusts the block alignment as little: such a file would read
// as noise with no error, so only whole bytes per sample, laid out as the
// block alignment says, are read. Other codings are left to libsndfile.
std::optional<std::string> waveLayoutProblem(const WaveChunks& chunks) {
  if (chunks.fmtSize == 0) return std::nullopt;
  const char* fmt = chunks.fmt.data();
  std::uint32_t tag = littleEndian(fmt, 2);
  const std::uint32_t channels = littleEndian(fmt + 2, 2);
  const std::uint32_t blockAlign = littleEndian(fmt + 12, 2);
  const std::uint32_t bits = littleEndian(fmt + 14, 2);
  constexpr std::uint32_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
  if (tag == kExtensible && chunks.fmtSize >= 40) tag = littleEndian(fmt + 24, 2);  // the sub-format's code
  if (tag != kPcm && tag != kFloat) return std::nullopt;
  const bool wholeBytes = tag == kPcm ? bits == 8 || bits == 16 || bits == 24 || bits == 32 : bits == 32 || bits == 64;
  if (!wholeBytes) {
    return std::to_string(bits) + " bits per " + (tag == kPcm ? "integer" : "floating-point") + " sample";
  }
  if (blockAlign != channels * (bits / 8)) {
    return "block alignment " + std::to_string(blockAlign) + " for " + std::to_string(channels) + " channels of " +
           std::to_string(bits) + " bits";
  }
  return std::nullopt;
}

// The frames a WAV file's data chunk claims; libsndfile shortens a claim the
// file cannot hold without saying so. None without a format chunk, or for
// the sizes a streaming writer leaves for "unknown" (0, and 0xFFFFFFFF, which
// RF64 also uses to point to its 64-bit size).
std::optional<std::int64_t> waveDataFrames(const WaveChunks& chunks) {
  const std::uint32_t blockAlign = chunks.fmtSize == 0 ? 0 : littleEndian(chunks.fmt.data() + 12, 2);
  if (blockAlign == 0 || !chunks.dataSize || *chunks.dataSize == 0 || *chunks.dataSize == 0xFFFFFFFFu) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*chunks.dataSize / blockAlign);
}

// The frames a CAF file's data chunk claims, for packets of one frame (PCM);
// none for "unknown" (-1, the data running to the end of the file) or a
// header that cannot be read.
std::optional<std::int64_t> cafDataFrames(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  if (!in.read(head.data(), head.size()) || std::string_view(head.data(), 4) != "caff") return std::nullopt;
  std::uint64_t bytesPerPacket = 0, framesPerPacket = 0;
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::array<char, 12> header{};
    if (!in.read(header.data(), header.size())) return std::nullopt;
    const auto size = static_cast<std::int64_t>(bigEndian(header.data() + 4, 8));
    const std::string_view name(header.data(), 4);
    if (name == "desc") {
      std::array<char, 32> description{};
      if (size < 32 || !in.read(description.data(), description.size())) return std::nullopt;
      bytesPerPacket = bigEndian(description.data() + 16, 4);
      framesPerPacket = bigEndian(description.data() + 20, 4);
      in.seekg(static_cast<std::streamoff>(size - 32), std::ios::cur);
    } else if (name == "data") {
      // The size counts a four-byte edit count before the audio.
      if (bytesPerPacket == 0 || framesPerPacket != 1 || size < 4) return std::nullopt;
      return (size - 4) / static_cast<std::int64_t>(bytesPerPacket);
    } else {
      if (size < 0) return std::nullopt;
      in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
    }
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
  const int container = info.format & SF_FORMAT_TYPEMASK;
  std::optional<std::int64_t> claimed;
  if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64) {
    if (const auto chunks = readWaveChunks(path)) {
      if (auto problem = waveLayoutProblem(*chunks)) {
        throw AudioFileError("Unsupported audio format in " + path.string() + ": " + *problem);
      }
      claimed = waveDataFrames(*chunks);
    }
  } else if (container == SF_FORMAT_CAF) {
    claimed = cafDataFrames(path);
  }
  const auto channels = static_cast<std::uint32_t>(info.channels);
  fileFormat_ = requireFormat(storedType(info.format), info.samplerate, channels, true, path);
  processingFormat_ = requireFormat(AudioCommonFormat::pcmFloat32, info.samplerate, channels, false, path);
  length_ = info.frames;
  headerLength_ = std::max(length_, claimed.value_or(0));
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
