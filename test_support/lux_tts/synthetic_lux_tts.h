#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

namespace test_support {
class FixtureHub;
}

// The LuxTTS model folder for tests and benchmarks: the text encoders and
// flow decoders of the "gpu" and "ane" variants and both vocoders as
// programmatic models with the real feature names and shapes, a
// "tokens.txt" and a "config.json".
//
//   text encoder  "tokens" i32 [1, 256], "padding_mask" [1, 256]
//                 → "token_embeds" [1, 256, 100]
//   decoder       "t" [1], "x", "text_condition", "speech_condition"
//                 [1, 1024, 100], "guidance_scale" [1], "padding_mask"
//                 [1, 1024] → "v" [1, 1024, 100]
//   vocoder       "mel" [1, 100, B] → "audio" [1, 512 B]
//
// Behaviour: the text encoder gives token position i (before the first
// padded position n) an embedding whose column 0 is the id's amplitude ÷ 10
// (0.5 unless scripted) and column 1 the id ÷ 1000, and the rows from n on
// (the pad slot) zeros. The decoder answers v = (text_condition − x) ÷ (1 − t)
// on the unpadded frames, so the schedule's last step lands exactly on the
// text condition whatever the noise. A vocoder renders each frame as 512
// samples of a 440 Hz tone whose amplitude is the frame's mel channel 0, and
// silence where that is at or below 0 (so the log-floor padding is silent).
namespace test_support::lux_tts {

class SyntheticLuxTts {
 public:
  SyntheticLuxTts();
  ~SyntheticLuxTts();
  SyntheticLuxTts(const SyntheticLuxTts&) = delete;
  SyntheticLuxTts& operator=(const SyntheticLuxTts&) = delete;

  // The amplitude of a token id, from the next prediction on.
  void setAmplitude(std::int32_t id, float amplitude);

  // The program behind a model file ("gpu/TextEncoder.mlmodelc", ...).
  test_support::ml::ProgrammaticModel& program(const std::string& fileName) const;
  // Every model file of the kit.
  static const std::set<std::string>& bundleNames();

  // The tokens of the kit's "tokens.txt", in file order (token i has id i):
  // the pad "_", punctuation, the space, the stress marks and the phoneme
  // letters the shipped English lexicon and the G2P rules use.
  static const std::vector<std::string>& tokens();
  static std::string tokensFileText();
  // The id of a token of tokens(); throws std::out_of_range for others.
  static std::int32_t id(const std::string& token);

  // Time spent in the models' predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const;
  void resetPredictTime();

  // Writes the named model files (all by default), "tokens.txt" and
  // "config.json" into `folder`.
  void install(const std::filesystem::path& folder, const std::set<std::string>& names = bundleNames()) const;
  // Serves the whole folder as the LuxTTS repository on `hub`.
  void serve(test_support::FixtureHub& hub) const;

  struct State {
    std::mutex mutex;
    std::map<std::int32_t, float> amplitudes;
    test_support::ml::PredictClock clock;
  };

 private:
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, std::shared_ptr<test_support::ml::ProgrammaticModel>> programs_;
};

}  // namespace test_support::lux_tts
