#include "kestrelvox/shared/audio_sample_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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

struct DiskBackedAudioSampleSource::Mapping {
  std::filesystem::path path;
  void* address = nullptr;
  std::size_t bytes = 0;

  ~Mapping() {
    if (address) munmap(address, bytes);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

DiskBackedAudioSampleSource DiskBackedAudioSampleSource::map(const std::filesystem::path& path) {
  auto mapping = std::make_shared<Mapping>();
  mapping->path = path;  // from here the file goes with the mapping
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot read the size of " + path.string());
  }
  mapping->bytes = static_cast<std::size_t>(info.st_size);
  if (mapping->bytes > 0) {
    void* address = ::mmap(nullptr, mapping->bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Cannot map " + path.string());
    }
    mapping->address = address;
  }
  ::close(fd);
  return DiskBackedAudioSampleSource(std::move(mapping));
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping)
    : mappedData_(std::move(mapping)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->bytes / static_cast<std::size_t>(floatStride))) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  copyClamped(static_cast<const float*>(mappedData_->address), sampleCount_, destination, offset, count);
  releaseCopiedPages(offset, count);
}

// Readers copy each stretch of audio out and rarely come back to it, so the
// pages just read are handed back to the kernel: resident memory then stays
// flat however long the recording is. The mapping is read-only and
// file-backed, so a later read of the same stretch simply faults the pages in
// again from the page cache, even while another thread is reading them.
void DiskBackedAudioSampleSource::releaseCopiedPages(std::int64_t offset, std::int64_t count) const {
  if (mappedData_->address == nullptr || count <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= sampleCount_) return;
  const std::int64_t end = std::min(sampleCount_, offset + count);
  static const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(mappedData_->address);
  const std::uintptr_t first = (base + static_cast<std::uintptr_t>(offset) * sizeof(float) + pageSize - 1) / pageSize * pageSize;
  const std::uintptr_t last = (base + static_cast<std::uintptr_t>(end) * sizeof(float)) / pageSize * pageSize;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(mappedData_->path, ignored);
}

const std::filesystem::path& DiskBackedAudioSampleSource::fileURL() const { return mappedData_->path; }

}  // namespace kestrelvox
