#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/tokenizer.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "platform/audio/pcm_buffer.h"

// The buffering and decoding steps every chunked streaming recognizer
// performs. No state: everything works on what the caller passes in.
namespace kestrelvox {

struct StreamingAsrUtils {
  StreamingAsrUtils() = delete;

  // Processes one chunk of exactly the chunk length; may throw.
  using ChunkProcessor = std::function<void(std::span<const float> chunk)>;

  // Appends the buffer's samples in the converter's target format (copied
  // when the buffer already has it, converted otherwise). A conversion error
  // is passed on and nothing is appended.
  static void appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                          std::vector<float>& audioBuffer);

  // The final flush of a chunked recognizer. Processes every complete chunk
  // of the pending samples, then the remainder zero-padded to one chunk, and
  // returns whether a chunk was processed. Each processed chunk leaves the
  // pending list at once, so buffered audio is never dropped; when a chunk
  // fails its error is passed on and it stays at the head of the list (the
  // padded remainder stays padded), so a retry processes the same chunk.
  // Throws std::invalid_argument when `chunkSamples` is not positive.
  static bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                                    const ChunkProcessor& processChunk);

  // Empties both lists and sets the counter to 0.
  template <typename TokenId, typename Counter>
  static void resetSharedState(std::vector<float>& audioBuffer, std::vector<TokenId>& accumulatedTokenIds,
                               Counter& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
  }

  // Exactly Tokenizer::decode.
  static std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
  }
  static std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
  }
};

}  // namespace kestrelvox
