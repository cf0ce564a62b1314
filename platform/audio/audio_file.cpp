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

// What is wrong with the sample layout a WAV file's format chunk declares,
// if anything. libsndfile decodes every PCM width from 1 to 8 bits as 8-bit
// samples and trusts the block alignment as little: such a file would read
// as noise with no error, so only whole bytes per sample, laid out as the
// block alignment says, are read. Other codings are left to libsndfile.
std::optional<std::string> waveLayoutProblem(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 12> riff{};
  if (!in.read(riff.data(), riff.size())) return std::nullopt;
  const std::string_view kind(riff.data(), 4);
  if ((kind != "RIFF" && kind != "RF64") || std::string_view(riff.data() + 8, 4) != "WAVE") return std::nullopt;
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::array<char, 8> header{};
    if (!in.read(header.data(), header.size())) return std::nullopt;
    const std::uint32_t size = littleEndian(header.data() + 4, 4);
    if (std::string_view(header.data(), 4) != "fmt ") {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
      continue;
    }
    std::array<char, 40> fmt{};
    if (size < 16 || !in.read(fmt.data(), std::min<std::streamsize>(size, fmt.size()))) return std::nullopt;
    std::uint32_t tag = littleEndian(fmt.data(), 2);
    const std::uint32_t channels = littleEndian(fmt.data() + 2, 2);
    const std::uint32_t blockAlign = littleEndian(fmt.data() + 12, 2);
    const std::uint32_t bits = littleEndian(fmt.data() + 14, 2);
    constexpr std::uint32_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
    if (tag == kExtensible && size >= 40) tag = littleEndian(fmt.data() + 24, 2);  // the sub-format's code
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
  if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_RF64) {
    if (auto problem = waveLayoutProblem(path)) {
      throw AudioFileError("Unsupported audio format in " + path.string() + ": " + *problem);
    }
  }
  const auto channels = static_cast<std::uint32_t>(info.channels);
  fileFormat_ = requireFormat(storedType(info.format), info.samplerate, channels, true, path);
  processingFormat_ = requireFormat(AudioCommonFormat::pcmFloat32, info.samplerate, channels, false, path);
  length_ = info.frames;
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
  finishRead(got, wanted);
  buffer.setFrameLength(static_cast<std::uint32_t>(got));
}

std::int64_t AudioFile::readInterleaved(float* destination, std::int64_t frames) {
  const std::int64_t wanted = std::clamp<std::int64_t>(length_ - position_, 0, std::max<std::int64_t>(frames, 0));
  if (wanted == 0) return 0;
  const sf_count_t got = sf_readf_float(impl_->file, destination, wanted);
  finishRead(got, wanted);
  return got;
}

void AudioFile::finishRead(std::int64_t got, std::int64_t wanted) {
  if (got < wanted) {
    const int code = sf_error(impl_->file);
    const std::string reason = code != SF_ERR_NO_ERROR ? sf_error_number(code) : "the data ends early";
    throw AudioFileError("Failed to read audio file " + path_.string() + " at frame " +
                         std::to_string(position_ + std::max<std::int64_t>(got, 0)) + ": " + reason);
  }
  position_ += got;
}

}  // namespace platform::audio
