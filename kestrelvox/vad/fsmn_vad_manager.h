#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/vad/fsmn_vad_models.h"

// The FSMN voice activity detector: one silence probability per 10 ms frame
// of a whole recording, computed by the FSMN model pair in overlapping
// chunks of about 30 s, then a window state machine that turns the frames
// into speech segments in milliseconds. No streaming form.
//
// Thread-safe: one mutex serialises the detections, so the chunks of one
// recording run one after another on the caller's thread.
namespace kestrelvox {

struct FsmnVadSegment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool operator==(const FsmnVadSegment&) const = default;
};

class FsmnVadManager {
 public:
  // Longest piece of audio the models see at once (30.52 s).
  static constexpr std::int64_t chunkLength = 488320;
  // Samples per frame: one probability per 10 ms.
  static constexpr std::int64_t frameHop = 160;
  // Each later chunk starts this many frames before the end of the frames
  // already collected and drops them, so frame times run on across seams.
  static constexpr std::int64_t chunkOverlapFrames = 2;
  static constexpr float waveformScale = 32768.0f;
  static constexpr std::int64_t featureWidth = 400;
  // Frame lengths of the scorer's input, ascending.
  static constexpr std::array<std::int64_t, 4> buckets{512, 1024, 2048, 3072};

  explicit FsmnVadManager(FsmnVadModels models);
  FsmnVadManager(const FsmnVadManager&) = delete;
  FsmnVadManager& operator=(const FsmnVadManager&) = delete;

  // Downloads the models unless present, loads them and builds a detector.
  static std::unique_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {});

  const FsmnVadModels models;

  // The whole file as 16 kHz mono (conversion failures thrown unchanged),
  // then as detect(audio).
  std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);
  // Speech segments of 16 kHz mono samples in time order. A missing model
  // output or a chunk of more than 3072 frames throws
  // ASRError::processingFailed; prediction failures are thrown unchanged.
  // Audio holding a NaN or infinite sample throws ASRError::invalidAudioData
  // naming the first one by its place in the audio given (a file's frame,
  // before conversion), before the models run; so do the two below.
  std::vector<FsmnVadSegment> detect(std::span<const float> audio);

  // One silence probability per frame of the samples, chunk by chunk.
  std::vector<float> silenceProbabilities(std::span<const float> audio);
  // The silence probabilities of one chunk of at most chunkLength samples.
  std::vector<float> chunkSilence(std::span<const float> chunk) const;
  // The segments of per-frame silence probabilities. Pure.
  static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

 private:
  std::vector<float> silenceProbabilitiesLocked(std::span<const float> audio) const;
  std::vector<float> chunkSilenceUnchecked(std::span<const float> chunk) const;

  std::mutex mutex_;
};

}  // namespace kestrelvox
