#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrelvox/asr/sense_voice/sense_voice_models.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/offline_asr/coded_audio.h"

// A synthetic SenseVoice model set for tests, with the real feature names
// and shapes, over coded audio (coded_audio.h):
//   preprocessor  "waveform" [1, N] -> "features" [1, N / 960, 560] carrying
//                 each frame's code
//   encoder       "speech" [1, B, 560], "speech_lengths", "language",
//                 "textnorm" (each [1] int32) -> "ctc_logits" [1, B + 4, V]:
//                 positions 0-3 peak at the four query-token ids, position
//                 4 + i at the code of frame i (the blank 0 for code 0)
// A frame code is the token id it stands for. The vocabulary holds tag
// pieces at ids 1-4 ("<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|woitn|>") and
// the word pieces the test gives; V is one past the largest id.
namespace test_support::offline_asr {

class SyntheticSenseVoice {
 public:
  static constexpr std::array<int, 4> kTagIds{1, 2, 3, 4};

  // `wordPieces`: id (5 or more) -> piece, "▁" marking a word start.
  explicit SyntheticSenseVoice(std::map<int, std::string> wordPieces);
  ~SyntheticSenseVoice();
  SyntheticSenseVoice(const SyntheticSenseVoice&) = delete;
  SyntheticSenseVoice& operator=(const SyntheticSenseVoice&) = delete;

  // Knobs, applied from the next prediction on.
  // The preprocessor answers this many frames, whatever the audio's length.
  void setFeatureFrames(std::optional<std::int64_t> frames);
  // "ctc_logits" keeps only its first `positions` positions.
  void limitPositions(std::optional<std::int64_t> positions);
  // The ids the four query positions peak at.
  void setQueryTokens(std::array<int, 4> ids);
  // Positions past "speech_lengths" + 4 peak at `id` instead of a frame's
  // code, so a reader of positions beyond the valid ones shows in the text.
  void markPositionsPastLength(std::optional<int> id);

  // Recorded calls, output omission, float16 and strided outputs.
  test_support::ml::ProgrammaticModel& preprocessorProgram() const { return *preprocessor_; }
  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoder_; }

  const std::map<int, std::string>& vocabulary() const { return vocabulary_; }
  kestrelvox::SenseVoiceModels models() const;
  // Writes the fp16 set (both bundles and "vocab.json") into
  // `<modelsRoot>/sensevoice-small` and returns that folder.
  std::filesystem::path install(const std::filesystem::path& modelsRoot) const;

  struct Knobs {
    std::mutex mutex;
    std::optional<std::int64_t> frames;
    std::optional<std::int64_t> positions;
    std::array<int, 4> queryTokens = kTagIds;
    std::optional<int> pastLength;
  };

 private:
  std::map<int, std::string> vocabulary_;
  std::string prefix_;
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> preprocessor_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoder_;
  test_support::TemporaryDirectory bundles_;
};

}  // namespace test_support::offline_asr
