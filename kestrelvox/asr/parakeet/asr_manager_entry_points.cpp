#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "platform/audio/audio_file.h"

// The public ways into a transcription: samples, buffers, files, and files
// through a temporary sample file, as the application transcribes
// every dictation.
namespace kestrelvox {

template <typename Transcription>
ASRResult AsrManager::withProgressSession(bool longAudio, Transcription&& transcription) {
  if (!longAudio) return transcription();
  progressEmitter_.ensureSession().cancel();
  try {
    ASRResult result = transcription();
    progressEmitter_.finishSession();
    return result;
  } catch (...) {
    progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  const bool longAudio = static_cast<std::int64_t>(samples.size()) > ASRConstants::maxModelSamples;
  return withProgressSession(longAudio, [&] { return transcribeWithState(samples, decoderState, language, stop); });
}

ASRResult AsrManager::transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(std::span<const float>(samples), decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  if (config_.streamingEnabled) {
    // Opening refuses a file without a sample rate or channels
    // (AudioFileError), so the rate the estimate divides by is positive.
    const platform::audio::AudioFile file(url);
    const double fileRate = file.fileFormat().sampleRate();
    const double estimate =
        std::ceil(static_cast<double>(config_.sampleRate) / fileRate * static_cast<double>(file.length()));
    if (estimate > static_cast<double>(config_.streamingThreshold)) {
      return transcribeDiskBacked(url, decoderState, language, stop);
    }
  }
  const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
  return transcribe(std::span<const float>(samples), decoderState, language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto startTime = std::chrono::steady_clock::now();

  const AudioSourceFactory factory;
  DiskBackedSourceResult loaded = factory.makeDiskBackedSource(url, config_.sampleRate);
  auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(loaded.source));
  // The temporary file goes on every way out of here, exceptions included.
  struct RemoveTemporaryFile {
    const DiskBackedAudioSampleSource& source;
    ~RemoveTemporaryFile() { source.cleanup(); }
  } removeTemporaryFile{*source};

  const std::int64_t total = source->sampleCount();
  if (total < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();

  const ChunkProcessor processor{
      .sampleSource = source,
      .totalSamples = total,
      .logger = AppLogger("ChunkProcessor"),
      .overlapSeconds = 2.0,
      .melContextSamples = 1280,
      .noMelWarmupPrefixFrames = 0,
  };
  return withProgressSession(total > ASRConstants::maxModelSamples, [&] {
    // Deleted before the session ends, so a caller woken by the session's end
    // finds no temporary file.
    struct RemoveFirst {
      const DiskBackedAudioSampleSource& source;
      ~RemoveFirst() { source.cleanup(); }
    } removeFirst{*source};
    return processor.process(
        *this, startTime, [this](double fraction) { progressEmitter_.report(fraction); }, language, stop);
  });
}

}  // namespace kestrelvox
