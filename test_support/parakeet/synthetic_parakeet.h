#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/base/temporary_directory.h"

// Synthetic Parakeet model sets for tests.
//
// Audio carries one integer "frame code" (0 to 767) per encoder frame of 1280
// samples. A coded frame holds 0.25 + code / 1024 in every sample, loud enough
// to count as speech by any energy measure; code 0 frames are silent (0.0).
// Any sample below 0.125 reads as code 0, and noise under 0.0004 changes no
// code, so tests may add quiet noise without changing the transcript. The models
// have the real feature names and shapes of each version and compute pure
// functions of their inputs:
//   preprocessor  audio -> "mel" [1, 128, n/160 + 1] (every bin holds the
//                 sample at the start of its hop), "mel_length";
//                 the fused tdtCtc110m preprocessor answers "encoder" and
//                 "encoder_length" itself
//   encoder       mel -> "encoder" (every hidden value of frame f holds the
//                 code of mel frame 8f), "encoder_length" = ceil(mel_length / 8)
//   predictor     "targets", "h_in", "c_in" -> "decoder" (every value holds the
//                 target token), "h_out" = h_in + 1 at [layer, 0, 0] (a count of
//                 predictor runs since the state was zeroed), "c_out" = c_in with
//                 [layer, 0, 0] set to the target
//   joint         "encoder_step", "decoder_step" -> the scripted decision for
//                 (frame code, last token fed to the predictor)
// The joint checks that the first and last values of each step agree, so a
// frame or projection copied with the wrong stride fails loudly.
//
// A test writes the script (code -> token, probability, duration bin, top-K)
// and the frame codes of its audio; the expected transcript is the script.
namespace test_support::parakeet {

namespace pml = platform::ml;

struct ScriptedDecision {
  int token = 0;
  float probability = 0.9f;
  int durationBin = 1;
  // (token id, logit) candidates, best first; empty gives the chosen token
  // alone with logit 0. Only models with top-K outputs (v3) report them.
  std::vector<std::pair<int, float>> topK{};
};

class ParakeetScript {
 public:
  explicit ParakeetScript(int blankId) : blankId_(blankId) {}

  // Frames carrying `code` decide this whatever the predictor last saw.
  ParakeetScript& on(int code, ScriptedDecision decision);
  // Frames carrying `code` decide this when the last token fed to the
  // predictor was `afterToken` (the blank id after a fresh start). Takes
  // precedence over the context-free rule.
  ParakeetScript& on(int code, int afterToken, ScriptedDecision decision);
  // What frames without a rule decide; by default blank, probability 1.0, bin 1.
  ParakeetScript& otherwise(ScriptedDecision decision);

  ScriptedDecision decide(int code, int lastToken) const;
  int blankId() const { return blankId_; }

  // The rules as written, for models that compile the script into weights.
  const std::map<int, ScriptedDecision>& rulesByCode() const { return byCode_; }
  const std::map<std::pair<int, int>, ScriptedDecision>& rulesByCodeAndContext() const { return byCodeAndContext_; }
  const std::optional<ScriptedDecision>& fallback() const { return otherwise_; }

 private:
  int blankId_;
  std::map<int, ScriptedDecision> byCode_;
  std::map<std::pair<int, int>, ScriptedDecision> byCodeAndContext_;
  std::optional<ScriptedDecision> otherwise_;
};

// Flaws a real model shows at the edges of its window, applied to every
// window by the position of its encoder frames among the window's valid
// frames (the encoder_length the front end reports). Frames are counted in
// the window, so windows laid out differently over the same audio read it
// differently.
struct WindowFlaws {
  // Valid frames at the start and at the end of every window that read as
  // silence: words there are missed.
  int deafLeadingFrames = 0;
  int deafTrailingFrames = 0;
  // The first `leadingFrames` valid frames (after the deaf ones) decide
  // with this probability instead of the script's, when set...
  int leadingFrames = 0;
  std::optional<float> leadingProbability{};
  // ...and emit the mapped token in place of a scripted one (for example a
  // capitalised variant of a word at a window start).
  std::map<int, int> leadingTokenVariants{};
};

// The vocabulary's word-boundary marker, for building pieces in scripts.
inline const std::string kMark = "\xE2\x96\x81";
// A frame code scripts leave blank: loud audio that is no word.
inline constexpr int kHum = 99;
// The blank token of the 8192-piece vocabularies.
inline constexpr int kBlank = 8192;

// Frame codes with `code` at each given frame and 0 elsewhere, up to the last
// frame named.
std::vector<int> codesAt(std::initializer_list<std::pair<int, int>> frameAndCode);

// How many predictor steps the synthetic decoder has run into `state` (it
// counts them in the hidden state).
int predictorRuns(const kestrelvox::TdtDecoderState& state);

// A chunk processor over `samples` held in memory, with the defaults
// otherwise.
kestrelvox::ChunkProcessor processorOver(std::vector<float> samples, int warmupFrames = 0);

// Samples (16 kHz) whose encoder frames carry `frameCodes`, zero-padded to
// `totalSamples` (no padding when it is smaller).
using test_support::audio::audioForFrameCodes;

// Frames the synthetic front end reports for `samples` valid samples.
int encoderFramesForSamples(long long samples);

// Feature layout of one version's synthetic models.
struct SyntheticLayout {
  kestrelvox::AsrModelVersion version;
  int decoderLayers;
  int encoderHiddenSize;
  int blankId;
  bool fusedEncoder;
  // Encoder output as [1, T, H] instead of [1, H, T].
  bool timeMajorEncoder;
  // Encoder output rows padded to a multiple of 16 (non-contiguous).
  bool paddedEncoder;
  // Predictor projection as [1, 1, 640] instead of [1, 640, 1].
  bool hiddenLastProjection;
  // Predictor projection with padded strides (non-contiguous).
  bool paddedProjection;
  // Joint answers "top_k_ids" and "top_k_logits".
  bool topK;

  static SyntheticLayout of(kestrelvox::AsrModelVersion version);
};

// One synthetic model set: programmatic models registered under names unique
// to this object (unregistered on destruction), bundles written in a
// temporary folder and loaded through the model runtime.
class SyntheticParakeetModels {
 public:
  SyntheticParakeetModels(kestrelvox::AsrModelVersion version, ParakeetScript script,
                          kestrelvox::TokenVocabulary vocabulary = {},
                          kestrelvox::ParakeetEncoderPrecision precision = kestrelvox::ParakeetEncoderPrecision::int8);
  ~SyntheticParakeetModels();
  SyntheticParakeetModels(const SyntheticParakeetModels&) = delete;
  SyntheticParakeetModels& operator=(const SyntheticParakeetModels&) = delete;

  const SyntheticLayout& layout() const { return layout_; }
  const ParakeetScript& script() const { return script_; }
  const kestrelvox::TokenVocabulary& vocabulary() const { return vocabulary_; }

  // Loaded models (the encoder is absent for the fused version).
  const pml::Model& preprocessor() const { return *preprocessor_; }
  const std::optional<pml::Model>& encoder() const { return encoder_; }
  const pml::Model& decoder() const { return *decoder_; }
  const pml::Model& joint() const { return *joint_; }
  // The record the pipeline consumes, with CPU-only configuration.
  kestrelvox::AsrModels asrModels() const;

  // The implementations behind the models: call counts, recorded calls and
  // fault injection (failOnCall, omitOutput, setStridedOutputs, ...).
  test_support::ml::ProgrammaticModel& preprocessorProgram() const { return *preprocessorProgram_; }
  test_support::ml::ProgrammaticModel* encoderProgram() const { return encoderProgram_.get(); }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *decoderProgram_; }
  test_support::ml::ProgrammaticModel& jointProgram() const { return *jointProgram_; }

  // Runs `hook` with the call's number (1-based) at the start of every
  // preprocessor prediction, before the front end's work; tests use it to
  // hold windows back so they finish in a chosen order. Empty clears it.
  void setPreprocessorHook(std::function<void(int callNumber)> hook);
  // Runs `hook` with the token of every joint decision, after the model's
  // work (benchmarks time the first word with it). Empty clears it.
  void setJointHook(std::function<void(int token)> hook);
  // Every prediction of the four models takes at least `cost`.
  void setCost(std::chrono::microseconds cost);
  // Every prediction of the four models sleeps `cost` inside the model's
  // function, and the wall time of each function (cost and work) is added
  // up, so a benchmark can tell time inside predictions from the rest.
  void setTimedCost(std::chrono::microseconds cost);
  // Seconds spent inside the models' functions since construction or reset.
  double timeInPredictions() const;
  void resetTimeInPredictions();
  // Window-edge flaws of every later prediction (none by default).
  void setWindowFlaws(WindowFlaws flaws);
  // Whether the models keep a record of every call (default true); long
  // runs turn it off so the records do not grow with the audio.
  void setRecordCalls(bool record);

  // The encoder output the version's encoder gives for `frameCodes`, with
  // `frames` time steps (codes beyond the list are 0), in the version's layout.
  pml::MultiArray encoderOutput(const std::vector<int>& frameCodes, int frames = 188) const;

  // Writes the version's bundles (names of `modelFileNames`) and vocabulary
  // file ("<id>": piece object) into `<modelsRoot>/<repository folder name>`
  // and returns that folder. The bundles run this object's models.
  std::filesystem::path install(const std::filesystem::path& modelsRoot) const;

 private:
  SyntheticLayout layout_;
  ParakeetScript script_;
  kestrelvox::TokenVocabulary vocabulary_;
  kestrelvox::ParakeetEncoderPrecision precision_;
  std::string prefix_;
  struct PreprocessorHook {
    std::mutex mutex;
    std::function<void(int)> before;
  };
  std::shared_ptr<PreprocessorHook> preprocessorHook_ = std::make_shared<PreprocessorHook>();
  struct JointHook {
    // Spares the thousands of joint calls the lock while no hook is set.
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::function<void(int)> after;
  };
  std::shared_ptr<JointHook> jointHook_ = std::make_shared<JointHook>();
  struct SharedFlaws {
    std::mutex mutex;
    WindowFlaws flaws;
  };
  std::shared_ptr<SharedFlaws> flaws_ = std::make_shared<SharedFlaws>();
  struct Timing {
    std::atomic<std::int64_t> costMicroseconds{0};
    std::atomic<std::int64_t> nanoseconds{0};
  };
  std::shared_ptr<Timing> timing_ = std::make_shared<Timing>();
  test_support::TemporaryDirectory bundles_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> preprocessorProgram_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoderProgram_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> decoderProgram_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> jointProgram_;
  std::optional<pml::Model> preprocessor_;
  std::optional<pml::Model> encoder_;
  std::optional<pml::Model> decoder_;
  std::optional<pml::Model> joint_;
};

}  // namespace test_support::parakeet
