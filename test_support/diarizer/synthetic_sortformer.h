#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/download/sortformer_config.h"
#include "test_support/ml/programmatic_model.h"

// Synthetic Sortformer models with the real tensor names, whose "voices" are
// the tone codes of test_support/audio/tone_codes.h: a recording scripted
// with one code per 80 ms model frame (1280 samples) is a multi-speaker
// recording with a known answer.
//
// Streaming model, for any SortformerConfig:
//   "chunk" [1, chunkMelFrames, 128], "chunk_lengths" [1] (int32),
//   "spkcache" [1, spkcacheLen, 512], "spkcache_lengths" [1],
//   "fifo" [1, fifoLen, 512], "fifo_lengths" [1]
//   -> "speaker_preds_out", "chunk_pre_encoder_embs_out",
//      "chunk_pre_encoder_lengths_out".
//   The chunk's ⌈chunk_lengths / 8⌉ model frames read their voices back from
//   the mel they are given; each frame's pre-encoder row is its voice's
//   one-hot (dimension = code), zeros for silence. Slots go to voices in
//   order of first appearance over the valid cache rows, the valid FIFO rows
//   (voices read back from their one-hot rows) and the chunk rows, so a
//   diarizer that loses its cache sees slots shift. Predictions: 0.95 for the
//   frame's slot, 0.02 elsewhere, for the valid cache rows, the valid FIFO
//   rows and the chunk rows, packed in that order.
//
// Offline model: "mel" [1, 128, 3072], "mel_length" [1] -> "speaker_preds"
//   [1, 384, 4]; voices numbered by first appearance within each window, so
//   windows disagree on slots.
namespace test_support::diarizer {

class SyntheticSortformer {
 public:
  static constexpr int kFrameSamples = 1280;
  static constexpr float kActive = 0.95f;
  static constexpr float kInactive = 0.02f;

  enum class Metadata { matching, absent, mismatched, unparseable };
  enum class Embeddings { float32, float16Suffixed, float16Unsuffixed };

  struct Options {
    kestrelvox::SortformerConfig config = kestrelvox::SortformerConfig::defaults();
    // Outputs named without "_out".
    bool unsuffixedNames = false;
    Embeddings embeddings = Embeddings::float32;
    // "chunk_pre_encoder_lengths_out" comes back empty (the unsuffixed one
    // is then given too); with bothLengthsEmpty both are empty.
    bool emptySuffixedLength = false;
    bool bothLengthsEmpty = false;
    Metadata metadata = Metadata::matching;
    // Creator-defined metadata entries set after the above.
    std::map<std::string, std::string> metadataOverrides;
  };

  // What one prediction was given.
  struct Call {
    std::int64_t chunkLength = 0;
    std::int64_t spkcacheLength = 0;
    std::int64_t fifoLength = 0;
  };

  SyntheticSortformer() : SyntheticSortformer(Options{}) {}
  explicit SyntheticSortformer(Options options);
  ~SyntheticSortformer();
  SyntheticSortformer(const SyntheticSortformer&) = delete;
  SyntheticSortformer& operator=(const SyntheticSortformer&) = delete;

  test_support::ml::ProgrammaticModel& model() const { return *model_; }
  const kestrelvox::SortformerConfig& config() const { return config_; }
  std::vector<Call> calls() const;
  void clearCalls();
  // Wall time spent inside predictions so far, in seconds.
  double modelSeconds() const;

  // A compiled bundle `<folder>/<bundleName>` and a model package
  // `<folder>/<packageName>` (for loaders that compile), naming this model.
  std::filesystem::path install(const std::filesystem::path& folder,
                                const std::string& bundleName = "Sortformer.mlmodelc") const;
  std::filesystem::path installPackage(const std::filesystem::path& folder,
                                       const std::string& packageName = "Sortformer.mlpackage") const;

  // 16 kHz audio with voices[f] (a tone code, 0 for silence) in model frame f.
  static std::vector<float> recording(const std::vector<int>& voices);
  // The one-hot pre-encoder row of a voice.
  static std::vector<float> voiceRow(int voice);

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<std::int64_t> nanoseconds{0};
  };
  kestrelvox::SortformerConfig config_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string name_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> model_;
};

class SyntheticOfflineSortformer {
 public:
  SyntheticOfflineSortformer();
  ~SyntheticOfflineSortformer();
  SyntheticOfflineSortformer(const SyntheticOfflineSortformer&) = delete;
  SyntheticOfflineSortformer& operator=(const SyntheticOfflineSortformer&) = delete;

  test_support::ml::ProgrammaticModel& model() const { return *model_; }
  // "speaker_preds" holds only this many rows (none: 384).
  void setRows(std::optional<std::int64_t> rows);
  // "mel_length" of every prediction so far.
  std::vector<std::int64_t> melLengths() const;

  std::filesystem::path install(const std::filesystem::path& folder,
                                const std::string& bundleName = "SortformerOffline.mlmodelc") const;
  std::filesystem::path installPackage(const std::filesystem::path& folder,
                                       const std::string& packageName = "SortformerOffline.mlpackage") const;

 private:
  struct Shared {
    std::mutex mutex;
    std::optional<std::int64_t> rows;
    std::vector<std::int64_t> melLengths;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string name_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> model_;
};

}  // namespace test_support::diarizer
