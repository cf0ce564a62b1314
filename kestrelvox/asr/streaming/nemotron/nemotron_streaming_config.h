#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// The model geometry of one English Nemotron chunk size: audio rate, mel
// bins, frames per chunk, vocabulary, encoder and decoder sizes and the
// encoder cache shapes, read from the "metadata.json" beside the models.
namespace kestrelvox {

struct NemotronStreamingConfig {
  // Samples per mel frame (10 ms at 16 kHz).
  static constexpr std::int64_t hopSamples = 160;

  // Audio sample rate, Hz.
  std::int64_t sampleRate = 16000;
  // Mel bins per frame.
  std::int64_t melFeatures = 128;
  // Mel frames of new audio per chunk.
  std::int64_t chunkMelFrames = 224;
  // Chunk duration, milliseconds.
  std::int64_t chunkMs = 2240;
  // Mel frames of the preceding audio carried in front of each chunk.
  std::int64_t preEncodeCache = 9;
  // Mel frames the encoder takes per call (pre-encode cache plus chunk).
  std::int64_t totalMelFrames = 233;
  // Non-blank tokens.
  std::int64_t vocabSize = 1024;
  // The blank token (one past the last non-blank id).
  std::int64_t blankIdx = 1024;
  // Width of one encoder output frame.
  std::int64_t encoderDim = 1024;
  // Hidden size and layers of the prediction network's LSTM state.
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  // Shapes of the encoder's channel cache (attention context per layer) and
  // time cache (convolution history per layer).
  std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

  // The 2240 ms geometry, which a recognizer holds before it loads a folder.
  NemotronStreamingConfig() = default;

  // Reads a "metadata.json". A key that is missing or whose value is not an
  // integral JSON number (for the shapes: an array of them) falls back, key
  // by key, to the 1120 ms geometry, whatever the folder's chunk size. The
  // fields are not checked against one another. Throws
  // std::filesystem::filesystem_error when the file cannot be read,
  // nlohmann::json::parse_error when it is not JSON or its top level is a bare
  // value, and ASRError::processingFailed "Invalid metadata.json format" when
  // the top level is an array.
  explicit NemotronStreamingConfig(const std::filesystem::path& metadataFile);

  // chunkMelFrames * hopSamples: 35840 for 2240 ms, 17920 for 1120 ms.
  std::int64_t chunkSamples() const { return chunkMelFrames * hopSamples; }

  bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace kestrelvox
