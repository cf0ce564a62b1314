#include <algorithm>
#include <memory>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"

// Audio longer than one model window goes through the window processor.
namespace kestrelvox {

namespace {

// The caller's samples, borrowed for the length of one transcription rather
// than copied: long recordings are large.
class BorrowedSampleSource final : public AudioSampleSource {
 public:
  explicit BorrowedSampleSource(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    offset = std::max<std::int64_t>(offset, 0);
    if (count <= 0 || offset >= sampleCount()) return;
    const std::int64_t n = std::min(count, sampleCount() - offset);
    std::copy_n(samples_.begin() + offset, n, destination);
  }

 private:
  std::span<const float> samples_;
};

}  // namespace

ASRResult AsrManager::transcribeLongAudio(std::span<const float> samples,
                                          std::chrono::steady_clock::time_point startTime,
                                          std::optional<Language> language, std::stop_token stop) {
  const BorrowedSampleSource source(samples);
  ChunkProcessor processor{
      .sampleSource = std::shared_ptr<const AudioSampleSource>(std::shared_ptr<void>(), &source),
      .totalSamples = source.sampleCount(),
      .logger = AppLogger("ChunkProcessor"),
      .overlapSeconds = 2.0,
      .melContextSamples = 1280,
      .noMelWarmupPrefixFrames = 0,
  };
  return processor.process(
      *this, startTime, [this](double fraction) { progressEmitter_.report(fraction); }, language, stop);
}

}  // namespace kestrelvox
