#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

namespace test_support {
class FixtureHub;
}

// The eight StyleTTS2 models and the six bucket bundles as programmatic
// models with the real feature names and element types, for tests and
// benchmarks. Output names sort into the order the synthesizer reads them.
//
//   text encoder   "tokens" [1, N] → "text_features" [1, Ct, N]
//   context        "tokens", "attention_mask" [1, P] → "bert_dur" [1, P, B],
//                  "d_en" [1, Cd, P]
//   ref encoder    "mel" [1, 1, 80, F] → "ref_s" [1, 256]
//   sampler        "noise_init", "noises_aux", "embedding", "features" →
//                  "s_pred" [1, 256] = features + noise_init
//   durations      "d_en", "s", "text_mask" → "d" [1, N, Cp],
//                  "duration_logits" [1, N, D]
//   f0 and source  "en" [1, Cp, T], "s" → "f0" [1, 2T], "n" [1, 2T],
//                  "source_har" [1, 1, 300T]
//   decoder front  "asr", "f0_pred", "n_pred", "ref" → "x_pre" [1, 512, 2T]
//   upsampler      "x_pre", "ref", "har_source" → "audio" [1, 300T]
//
// Every stage carries each token id in channel 0, so the ids reach the
// end: the duration predictor gives id k the frame count of its script
// (logits +20 on the first frames bins, −20 on the rest) and the upsampler
// makes 300 samples per frame of a 440 Hz tone whose amplitude the script
// gives per id (0 for the pad, the space and punctuation, ids 0 to 16;
// 0.5 for other ids unless set).
namespace test_support::style_tts2 {

struct KitWidths {
  std::int64_t text = 4;          // Ct
  std::int64_t context = 4;       // Cd
  std::int64_t prosody = 4;       // Cp
  std::int64_t bertDur = 8;       // B
  std::int64_t durationBins = 8;  // D
};

class SyntheticStyleTTS2 {
 public:
  explicit SyntheticStyleTTS2(KitWidths widths = {});
  ~SyntheticStyleTTS2();
  SyntheticStyleTTS2(const SyntheticStyleTTS2&) = delete;
  SyntheticStyleTTS2& operator=(const SyntheticStyleTTS2&) = delete;

  // Scripts, applied from the next prediction on.
  void setFrames(std::int32_t id, int frames);  // 2 by default, at most D
  void setAmplitude(std::int32_t id, float amplitude);
  // The output of this name comes as zeros of `shape` (none: normal again).
  void setOutputShape(const std::string& output, std::optional<platform::ml::Shape> shape);
  // The context models declare and give a third output; their programs are
  // replaced, so call it before the models are loaded.
  void setExtraContextOutput(bool extra);
  // The upsampler answers only this many samples.
  void setAudioLength(std::optional<std::int64_t> samples);

  // The program behind a bundle name ("bert_fp16_t64.mlmodelc", ...).
  test_support::ml::ProgrammaticModel& program(const std::string& bundleName) const;
  // Every bundle name of the kit.
  static const std::set<std::string>& bundleNames();

  // Time spent in the models' predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const;
  void resetPredictTime();

  // Writes the named bundles (all by default) into `folder`.
  void install(const std::filesystem::path& folder,
               const std::set<std::string>& names = bundleNames()) const;
  // Serves every bundle as the StyleTTS2 repository on `hub`.
  void serve(test_support::FixtureHub& hub) const;

  struct State {
    std::mutex mutex;
    KitWidths widths;
    std::map<std::int32_t, int> frames;
    std::map<std::int32_t, float> amplitudes;
    std::map<std::string, platform::ml::Shape> outputShapes;
    bool extraContextOutput = false;
    std::optional<std::int64_t> audioLength;
    test_support::ml::PredictClock clock;
  };

 private:
  void registerProgram(const std::string& bundle, bool extraOutput);

  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, std::shared_ptr<test_support::ml::ProgrammaticModel>> programs_;
};

}  // namespace test_support::style_tts2
