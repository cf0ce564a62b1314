#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// Samples served from a temporary file of raw native-endian floats, read
// with pread(2) straight into the caller's memory: nothing of the recording
// stays resident, and a read costs one copy. Copies share the open file; the
// file is deleted by cleanup() or, at the latest, when the last copy is
// destroyed.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  std::int64_t sampleCount() const override { return sampleCount_; }
  // Throws std::system_error when the file cannot be read, including a file
  // cut short behind the source's back: samples are never made up.
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
  // Removes the file; errors are ignored and a second call is harmless. The
  // samples stay readable until the last copy is gone.
  void cleanup() const;

  const std::filesystem::path& fileURL() const;
  static constexpr std::int64_t floatStride = 4;

 private:
  friend class AudioSourceFactory;
  struct SampleFile;
  // Opens the file at `path` for reading. Throws std::system_error; the file
  // is deleted once the returned source (and every copy of it) is gone, or
  // right away when opening fails.
  static DiskBackedAudioSampleSource open(const std::filesystem::path& path);
  explicit DiskBackedAudioSampleSource(std::shared_ptr<const SampleFile> file);

  std::shared_ptr<const SampleFile> file_;
  std::int64_t sampleCount_ = 0;
};

// "Audio sample <position> is not finite (<value>)" for the first NaN or
// infinite sample, counted from the first sample given; none when every
// sample is finite. One such sample turns every window it falls into into
// garbage, so consumers refuse the audio rather than answer from it. The
// source form reads the source block by block and passes on its errors.
std::optional<std::string> nonFiniteSampleProblem(std::span<const float> samples);
std::optional<std::string> nonFiniteSampleProblem(const AudioSampleSource& source);
// The text above for the sample at `position` holding `value`.
std::string nonFiniteSampleText(std::int64_t position, float value);

// What a converting reader does with a NaN or infinite sample of a file it
// checks before conversion: called once with the text above, counted in the
// file's own frames, it throws the caller's error.
using NonFiniteSampleRefusal = std::function<void(const std::string& problem)>;

}  // namespace kestrelvox
