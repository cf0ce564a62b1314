#include "kestrelvox/shared/audio/audio_sample_source.h"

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
  // Kept open for small reads; it also keeps the data readable after the
  // file's name is removed.
  int descriptor = -1;

  ~Mapping() {
    if (address) munmap(address, bytes);
    if (descriptor >= 0) ::close(descriptor);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

DiskBackedAudioSampleSource DiskBackedAudioSampleSource::map(const std::filesystem::path& path) {
  auto mapping = std::make_shared<Mapping>();
  mapping->path = path;  // from here the file goes with the mapping
  mapping->descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (mapping->descriptor < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  struct stat info {};
  if (::fstat(mapping->descriptor, &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot read the size of " + path.string());
  }
  mapping->bytes = static_cast<std::size_t>(info.st_size);
  if (mapping->bytes > 0) {
    void* address = ::mmap(nullptr, mapping->bytes, PROT_READ, MAP_PRIVATE, mapping->descriptor, 0);
    if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "Cannot map " + path.string());
    mapping->address = address;
  }
  return DiskBackedAudioSampleSource(std::move(mapping));
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping)
    : mappedData_(std::move(mapping)),
      sampleCount_(static_cast<std::int64_t>(mappedData_->bytes / static_cast<std::size_t>(floatStride))) {}

// Resident memory stays flat however long the recording is: readers copy each
// stretch of audio out and rarely come back to it, so the pages a window read
// mapped are handed back to the kernel right away. A fault maps the whole
// page-cache folio around it (up to 2 MiB), so the release is rounded out to
// that size. Small reads (energy scans) would map a folio for a few kilobytes
// and then have to fault it in again, so they read the file directly instead.
// The mapping is read-only and file-backed: a later read of a released
// stretch faults it in again from the page cache, even while another thread is
// copying from it.
void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  if (count <= 0 || sampleCount_ <= 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= sampleCount_) return;
  const std::int64_t n = std::min(count, sampleCount_ - offset);
  const auto bytes = static_cast<std::size_t>(n) * sizeof(float);
  const auto start = static_cast<std::size_t>(offset) * sizeof(float);

  constexpr std::size_t kSmallRead = 64 * 1024;
  if (bytes < kSmallRead && readDirectly(destination, start, bytes)) return;

  std::memcpy(destination, static_cast<const char*>(mappedData_->address) + start, bytes);

  constexpr std::size_t kReleaseGrain = 2u << 20;
  const std::size_t first = start / kReleaseGrain * kReleaseGrain;
  const std::size_t last = std::min((start + bytes + kReleaseGrain - 1) / kReleaseGrain * kReleaseGrain,
                                    mappedData_->bytes);
  ::madvise(static_cast<char*>(mappedData_->address) + first, last - first, MADV_DONTNEED);
}

bool DiskBackedAudioSampleSource::readDirectly(float* destination, std::size_t start, std::size_t bytes) const {
  auto* out = reinterpret_cast<char*>(destination);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t got = ::pread(mappedData_->descriptor, out + done, bytes - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the caller copies from the mapping instead
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(mappedData_->path, ignored);
}

const std::filesystem::path& DiskBackedAudioSampleSource::fileURL() const { return mappedData_->path; }

}  // namespace kestrelvox
