#include "kestrelvox/asr/streaming/streaming_asr_utils.h"

#include <stdexcept>

namespace kestrelvox {

void StreamingAsrUtils::appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  const std::vector<float> samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                              const ChunkProcessor& processChunk) {
  if (chunkSamples <= 0) {
    throw std::invalid_argument("Chunk length " + std::to_string(chunkSamples) + " is not positive");
  }
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<std::size_t>(chunkSamples);
  // Complete chunks first. The processed samples are erased once at the end
  // (or before a failure is passed on), not after every chunk.
  std::size_t consumed = 0;
  try {
    while (audioBuffer.size() - consumed >= chunk) {
      processChunk(std::span<const float>(audioBuffer.data() + consumed, chunk));
      consumed += chunk;
    }
  } catch (...) {
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    throw;
  }
  audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
  if (!audioBuffer.empty()) {
    audioBuffer.resize(chunk, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunk));
    audioBuffer.clear();
  }
  return true;
}

}  // namespace kestrelvox
