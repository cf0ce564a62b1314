#include "kestrelvox/shared/audio/audio_sample_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

void copyClamped(const float* source, std::int64_t available, float* destination, std::int64_t offset,
                 std::int64_t count) {
  if (count <= 0 || available <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= available) return;
  const std::int64_t m = std::min(count, available - offset);
  std::memcpy(destination, source + offset, static_cast<std::size_t>(m) * sizeof(float));
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copyClamped(samples.data(), sampleCount(), destination, offset, count);
}

struct DiskBackedAudioSampleSource::SampleFile {
  std::filesystem::path path;
  std::size_t bytes = 0;
  // Open for the source's lifetime: the samples stay readable after the
  // file's name is removed.
  int descriptor = -1;

  ~SampleFile() {
    if (descriptor >= 0) ::close(descriptor);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

DiskBackedAudioSampleSource DiskBackedAudioSampleSource::open(const std::filesystem::path& path) {
  auto file = std::make_shared<SampleFile>();
  file->path = path;  // from here the file goes with the source
  file->descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->descriptor < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  struct stat info {};
  if (::fstat(file->descriptor, &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot read the size of " + path.string());
  }
  file->bytes = static_cast<std::size_t>(info.st_size);
  // Read front to back, window by window: the kernel may read ahead.
  ::posix_fadvise(file->descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  return DiskBackedAudioSampleSource(std::move(file));
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const SampleFile> file)
    : file_(std::move(file)),
      sampleCount_(static_cast<std::int64_t>(file_->bytes / static_cast<std::size_t>(floatStride))) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  if (count <= 0 || sampleCount_ <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= sampleCount_) return;
  const std::int64_t n = std::min(count, sampleCount_ - offset);
  const auto bytes = static_cast<std::size_t>(n) * sizeof(float);
  const auto start = static_cast<off_t>(offset) * static_cast<off_t>(sizeof(float));
  auto* out = reinterpret_cast<char*>(destination);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(file_->descriptor, out + done, bytes - done, start + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + file_->path.string());
    if (got == 0) {
      throw std::system_error(EIO, std::generic_category(), file_->path.string() + " ended before sample " +
                                                                std::to_string(offset + n));
    }
    done += static_cast<std::size_t>(got);
  }
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(file_->path, ignored);
}

const std::filesystem::path& DiskBackedAudioSampleSource::fileURL() const { return file_->path; }

namespace {

std::optional<std::string> nonFiniteProblemAt(std::span<const float> samples, std::int64_t offset) {
  const auto bad = std::find_if(samples.begin(), samples.end(), [](float value) { return !std::isfinite(value); });
  if (bad == samples.end()) return std::nullopt;
  return nonFiniteSampleText(offset + (bad - samples.begin()), *bad);
}

}  // namespace

std::string nonFiniteSampleText(std::int64_t position, float value) {
  return "Audio sample " + std::to_string(position) + " is not finite (" + formatFloat(value) + ")";
}

std::optional<std::string> nonFiniteSampleProblem(std::span<const float> samples) {
  return nonFiniteProblemAt(samples, 0);
}

std::optional<std::string> nonFiniteSampleProblem(const AudioSampleSource& source) {
  constexpr std::int64_t kBlock = 1 << 16;
  std::vector<float> block;
  for (std::int64_t offset = 0; offset < source.sampleCount(); offset += kBlock) {
    const std::int64_t count = std::min(kBlock, source.sampleCount() - offset);
    block.resize(static_cast<std::size_t>(count));
    source.copySamples(block.data(), offset, count);
    if (auto problem = nonFiniteProblemAt(block, offset)) return problem;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
