#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/diarizer/ls_eend/ls_eend_metadata.h"
#include "kestrelvox/diarizer/ls_eend/ls_eend_model.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

namespace kestrelvox {

// A flat float buffer read through a moving head, emitting overlapping
// windows of one chunk plus its left and right context. A row is `stride`
// floats (1 for samples, nMels for feature frames). Windows are slices of
// the buffer, valid until the next append.
class StreamingChunkQueue {
 public:
  StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                      std::int64_t stride);

  // Compacts (drops what was read) only when the buffer would otherwise
  // grow past its reserved room.
  void append(std::span<const float> values);
  void appendZeros(std::int64_t count);
  // The next window; the head moves by one chunk.
  std::optional<std::span<const float>> popNextChunk();
  // Every whole chunk available with its context; the head moves past them.
  std::optional<std::span<const float>> popAllChunks();
  // Back to the left-context zeros alone.
  void reset();

  std::int64_t readyChunks() const;
  std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer_.size()) - head_; }
  bool isEmpty() const { return buffer_.empty(); }
  bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
  std::int64_t stride() const { return stride_; }
  std::int64_t contextFloats() const { return contextFloats_; }
  std::int64_t chunkFloats() const { return chunkFloats_; }
  std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }

 private:
  void makeRoom(std::size_t adding);

  std::int64_t stride_;
  std::int64_t contextFloats_;
  std::int64_t chunkFloats_;
  std::int64_t paddedChunkFloats_;
  std::int64_t leftContextFloats_;
  std::int64_t head_ = 0;
  std::vector<float> buffer_;
};

// Audio to model-ready LS-EEND chunks: resampling to the model rate, log-mel
// frames (base-10), a running mean normalisation over every frame since the
// start, and overlapping feature windows with the decoder mask of each
// chunk, filled into the one LSEENDInput it owns. It can flush a stream's
// tail with silence and take and restore snapshots of all its state. Every
// public operation holds its own mutex.
class LSEENDFeatureProvider {
 public:
  // Everything the provider and its model state hold; moved, never copied.
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    std::int64_t cmnCount = 0;
    std::int64_t decoderMaskEnd = 0;

    Snapshot(LSEENDState state, StreamingChunkQueue melQueue, StreamingChunkQueue audioQueue,
             std::vector<float> cmnMean, std::int64_t cmnCount, std::int64_t decoderMaskEnd);
    Snapshot(Snapshot&&) = default;
    Snapshot& operator=(Snapshot&&) = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
  };

  // With a snapshot, its queues, statistics and state arrays (not copied).
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);

  std::int64_t readyChunks() const;
  // No rate: the samples are at the model rate. The converter's error
  // leaves nothing appended. `eager` analyses the whole audio chunks now.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
  // Decodes and resamples the whole file (outside the lock), appends and
  // analyses it; returns the sample count.
  std::int64_t enqueueAudioFile(const std::filesystem::path& path);
  // Appends samples already at the model rate and analyses them.
  void appendAndExtract(std::span<const float> samples);
  // Silence that pushes the last real frames through the right context and
  // the model's delay, padded to whole audio chunks, and one whole chunk more
  // so that the last real frames' feature window is complete.
  void drainRightContextWithSilence(bool flush);
  // The next chunk loaded into the provider's input (always the same
  // object), or none. The window and mask position are consumed even when a
  // size check fails.
  std::shared_ptr<LSEENDInput> emitNextChunk();
  Snapshot takeSnapshot() const;
  // Queues and statistics from the snapshot; its model state too unless
  // `keepingState`.
  void rollback(Snapshot snapshot, bool keepingState);
  void reset();

  const AudioConverter& converter() const { return converter_; }
  std::int64_t flushSampleCount() const { return flushSampleCount_; }

 private:
  void extractFeaturesLocked();

  mutable std::mutex mutex_;
  std::int64_t nMels_;
  std::int64_t chunkFrames_;
  std::int64_t flushSampleCount_;
  std::vector<float> decoderMask_;
  AudioMelSpectrogram melSpectrogram_;
  AudioMelSpectrogram::FlatResult melScratch_;
  AudioConverter converter_;
  std::shared_ptr<LSEENDInput> input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  std::int64_t cmnCount_ = 0;
  std::int64_t decoderMaskEnd_ = 0;
};

}  // namespace kestrelvox
