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

// The NeuTTS repository for tests and benchmarks: the prefill, stateful
// decode and codec models as programmatic models with the real feature and
// state names, the "tokenizer.json" fixture and speaker reference files.
//
//   prefill  "input_ids" i32 [1, 768], "input_len" i32 [1]
//            → "logits_last" [1, V], "kv_k" and "kv_v" [28, B]
//   decode   "input_ids" i32 [1, 1], "cur_len" i32 [1], states
//            "kv_k_0" ... "kv_v_27" f16 [B] → "logits" [1, V]
//   codec    "codes" i32 [1, n], n 1 ... 2000 → "audio" [1, 480 n]
//
// B is the cache block size (1048576 in the published model, small here);
// V = 310 + 65536: ids below 300 are bytes and merges, 300 ... 309 the frame
// markers and emotion tags, 310 "<|speech_0|>" (code c is 310 + c).
//
// Behaviour: the language model follows a script of token ids. The prefill
// writes kv_k block i, element j, as i + (j mod 8) / 8 and kv_v as its
// negative, except that kv_v's element 0 holds the prompt length, and answers
// logits that pick the script's first token. The decode model checks that its
// state holds what the prefill wrote (MLError otherwise), derives the step
// from "cur_len" and the prompt length in its state, and answers logits that
// pick the next scripted token, or end-of-speech once the script is used up.
// Scripted tokens get the logit `peak` (30: certain whatever the seed),
// end-of-speech 30, the other speech tokens 0 and the other ids -10. The
// codec renders each code as 480 samples of a 440 Hz tone of amplitude
// min(1, code / 1000), code 0 silent.
namespace test_support::neu_tts {

class SyntheticNeuTts {
 public:
  static constexpr std::int32_t speech0 = 310;
  static constexpr std::int32_t textStart = 300;
  static constexpr std::int32_t textEnd = 301;
  static constexpr std::int32_t speechStart = 302;
  static constexpr std::int32_t speechEnd = 303;
  static constexpr std::int64_t vocabSize = 310 + 65536;

  // `logitCount` at least vocabSize; the ids beyond it get -10.
  explicit SyntheticNeuTts(std::int64_t blockSize = 64, std::int64_t logitCount = vocabSize);
  ~SyntheticNeuTts();
  SyntheticNeuTts(const SyntheticNeuTts&) = delete;
  SyntheticNeuTts& operator=(const SyntheticNeuTts&) = delete;

  std::int64_t blockSize() const { return blockSize_; }
  // The tokens the language model picks, from the next synthesis on.
  void setScript(std::vector<std::int32_t> tokens);
  // The logit of a scripted token (30 by default).
  void setPeak(float peak);
  // Logits as float16 arrays (float32 by default).
  void setHalfLogits(bool half);

  test_support::ml::ProgrammaticModel& prefill() const { return *prefill_; }
  test_support::ml::ProgrammaticModel& decode() const { return *decode_; }
  test_support::ml::ProgrammaticModel& codec() const { return *codec_; }

  // The "tokenizer.json" fixture.
  static std::filesystem::path tokenizerFile();
  // Reference files: name → {"codes": [...], "text": "..."}.
  static const std::map<std::string, std::string>& speakerFiles();
  static std::string referenceJson(const std::vector<std::int32_t>& codes, const std::string& text);

  // Time spent in the models' predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const;
  void resetPredictTime();

  // Writes the bundles, "tokenizer.json" and the speaker files of
  // `speakers` into `folder`.
  void install(const std::filesystem::path& folder,
               const std::map<std::string, std::string>& speakers = speakerFiles()) const;
  // Serves the repository on `hub`, the speaker files under "samples/".
  void serve(test_support::FixtureHub& hub,
             const std::map<std::string, std::string>& speakers = speakerFiles()) const;

  struct State {
    std::mutex mutex;
    std::vector<std::int32_t> script;
    float peak = 30.0f;
    bool halfLogits = false;
    test_support::ml::PredictClock clock;
  };

 private:
  std::int64_t blockSize_;
  std::int64_t logitCount_;
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> prefill_, decode_, codec_;
};

}  // namespace test_support::neu_tts
