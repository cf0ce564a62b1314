#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// Random access to mono 32-bit float samples, for window schedulers that
// copy out one window at a time.
namespace kestrelvox {

// The live input a stream belongs to.
enum class AudioSource { microphone, system };

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount - offset) samples from `offset` on to
  // destination[0 ...]. A negative offset counts as 0 (the count is not
  // reduced for it); a count <= 0 or an offset past the end copies nothing.
  // Memory past the copied samples is not touched. Safe from any number of
  // threads at once.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  std::vector<float> samples;
};

// Samples served from a memory-mapped temporary file of raw native-endian
// floats. Copies share the mapping and the file; the file is deleted by
// cleanup() or, at the latest, when the last copy is destroyed.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
  // Removes the file; errors are ignored and a second call is harmless. The
  // mapping stays readable until the last copy is gone.
  void cleanup() const;

  const std::filesystem::path& fileURL() const;
  static constexpr std::int64_t floatStride = 4;

 private:
  friend class AudioSourceFactory;
  struct Mapping;
  // Maps the file at `path` (an empty file is not mapped). Throws
  // std::system_error; the file is deleted once the returned source (and
  // every copy of it) is gone, or right away when mapping fails.
  static DiskBackedAudioSampleSource map(const std::filesystem::path& path);
  explicit DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mapping);
  bool readDirectly(float* destination, std::size_t start, std::size_t bytes) const;

  std::shared_ptr<const Mapping> mappedData_;
  std::int64_t sampleCount_ = 0;
};

}  // namespace kestrelvox
