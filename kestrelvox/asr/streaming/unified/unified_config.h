#pragma once

#include <cstdint>
#include <string>

// The geometry of the unified Parakeet model and of its streaming window, in
// encoder frames of `frameSamples` samples: every encoder input window holds
// `leftFrames` frames of already decoded context, `chunkFrames` new frames and
// `rightFrames` frames of look-ahead.
//
// All arithmetic is on signed 64-bit integers; configurations whose products
// overflow, or with a `sampleRate` of 0, are outside the supported range.
namespace kestrelvox {

struct UnifiedConfig {
  std::int64_t leftFrames;
  std::int64_t chunkFrames;
  std::int64_t rightFrames;
  std::int64_t sampleRate;
  std::int64_t frameSamples;
  std::int64_t melFeatures;
  std::int64_t decoderLayers;
  std::int64_t decoderHidden;
  std::int64_t blankIdx;
  std::int64_t maxSymbolsPerFrame;

  std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
  std::int64_t rightSamples() const { return rightFrames * frameSamples; }
  // The fixed length of every encoder input window.
  std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
  // The delay from a sample's arrival to its decoding; truncated to whole
  // milliseconds.
  std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
  // "left_chunk_right", e.g. "70_13_13": names the streaming encoder bundle.
  std::string contextSuffix() const;
};

}  // namespace kestrelvox
