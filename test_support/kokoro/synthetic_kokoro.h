#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"
#include "test_support/ml/programmatic_model.h"

namespace test_support::kokoro {

// Intermediate channel counts of the synthetic stages (the real model's are
// in the hundreds).
struct SyntheticKokoroWidths {
  std::int64_t hidden = 4;
  std::int64_t asr = 4;
  std::int64_t source = 2;
  std::int64_t pre = 2;
};

// The seven Kokoro stage models, synthetic, with the real feature names and
// data types, registered under the names the kit's stage bundles carry
// (stageModelName). A script gives each vocabulary id a duration in frames,
// an amplitude and a pitch: "duration" is frames / speed, and "audio" holds
// 600 samples per acoustic frame, a sine of the frame's id's pitch and
// amplitude. Pause symbols (white space, punctuation) and the boundary id
// have amplitude 0, so silence falls exactly on their frames. Each stage
// checks the data types it receives. Only one kit may exist at a time.
class SyntheticKokoro {
 public:
  static constexpr int samplesPerFrame = 600;

  struct Token {
    float frames = 3;
    float amplitude = 0.5f;
    float pitch = 200;
  };
  using Widths = SyntheticKokoroWidths;

  explicit SyntheticKokoro(Widths widths = {});
  ~SyntheticKokoro();
  SyntheticKokoro(const SyntheticKokoro&) = delete;
  SyntheticKokoro& operator=(const SyntheticKokoro&) = delete;

  // The script of an id: by default a pause symbol of kitVocab() (and id 0)
  // lasts 2 frames at amplitude 0, every other id 3 frames at amplitude 0.5
  // and pitch 100 + 5 * id.
  Token token(std::int32_t id) const;
  void setToken(std::int32_t id, Token token);
  // "duration" answers these values instead (one per input id expected).
  void setDurations(std::optional<std::vector<float>> durations);

  test_support::ml::ProgrammaticModel& program(kestrelvox::KokoroAneStage stage) const;
  // Time spent inside the predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const { return clock_.total(); }
  void resetPredictTime() { clock_.reset(); }

 private:
  struct Script {
    mutable std::mutex mutex;
    std::map<std::int32_t, Token> tokens;
    std::optional<std::vector<float>> durations;
  };
  Widths widths_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  test_support::ml::PredictClock clock_;
  std::map<kestrelvox::KokoroAneStage, std::shared_ptr<test_support::ml::ProgrammaticModel>> models_;
};

}  // namespace test_support::kokoro
