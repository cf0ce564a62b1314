#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrelvox/tts/supertonic3/supertonic3_types.h"
#include "test_support/ml/programmatic_model.h"

namespace test_support {
class FixtureHub;
}

// The Supertonic-3 models as programmatic models with the real feature names
// and shapes, for tests and benchmarks, and the model set's companion files.
//
//   duration predictor  "text_ids" int32 [1, 128], "text_mask" [1, 1, 128],
//                       "style_dp" [1, 8, 16] → "duration" [1]: the next
//                       scripted duration, else 0.06 s per unmasked position
//   text encoder        "text_ids", "text_mask", "style_ttl" [1, 50, 256] →
//                       "text_emb" [1, 256, 128] (the ids in row 0)
//   vector estimators   "noisy_latent" [1, 144, P], "text_emb", "style_ttl",
//                       "latent_mask" [1, 1, P], "text_mask", "current_step"
//                       [1], "total_step" [1] → "denoised_latent"
//                       [1, 144, P] = x + (target − x) ÷ (total − step), so
//                       the last step lands on the target: where the mask
//                       is 1, channel 0 holds the scripted amplitude and
//                       channel c > 0 holds c ÷ 1000; every other value is
//                       0. P is free for the dynamic models
//                       ("VectorEstimator.mlmodelc" and one per
//                       quantization) and fixed for the bucket models (128,
//                       256, 512 per quantization).
//   vocoder             "latent" [1, 144, L] → "wav" [1, 3072 L]: 3072
//                       samples per frame, each the frame's channel-0 value.
namespace test_support::supertonic3 {

class SyntheticSupertonic3 {
 public:
  SyntheticSupertonic3();
  ~SyntheticSupertonic3();
  SyntheticSupertonic3(const SyntheticSupertonic3&) = delete;
  SyntheticSupertonic3& operator=(const SyntheticSupertonic3&) = delete;

  // Durations in seconds answered by the next duration predictions, one per
  // call, in order; after them the per-position rule again.
  void scriptDurations(std::vector<float> seconds);
  // The target's channel-0 value inside the latent mask (0.5 by default).
  void setAmplitude(float amplitude);

  // The program behind a bundle name ("Vocoder.mlmodelc",
  // "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc", ...).
  test_support::ml::ProgrammaticModel& program(const std::string& bundleName) const;
  // Every bundle name of the kit.
  static const std::set<std::string>& bundleNames();

  // Time spent in the models' predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const;
  void resetPredictTime();
  // Whether the programs keep a record of their calls (default true).
  void setRecordCalls(bool record);

  // The companion files: "tts.json" with the default configuration, the
  // character table (entry v is v, for scalars below 0x3100) and voice-style
  // files whose values depend on the voice.
  static std::string configJson();
  static std::string unicodeIndexerJson();
  static std::string voiceStyleJson(kestrelvox::Supertonic3Voice voice);
  // A voice style of the engine's shapes ([1, 50, 256] of 0.1, [1, 8, 16] of
  // 0.2), named "M1".
  static kestrelvox::Supertonic3VoiceStyle plainStyle();

  // Writes the named bundles (all by default; other names, such as those of
  // the companion files, are passed over) and, when asked, "tts.json" and
  // "unicode_indexer.json" into `folder`.
  void install(const std::filesystem::path& folder, const std::set<std::string>& names = bundleNames(),
               bool companions = true) const;
  // Serves every bundle, both companion files and the voice files of
  // `voices` as the Supertonic-3 repository on `hub`.
  void serve(test_support::FixtureHub& hub,
             const std::vector<kestrelvox::Supertonic3Voice>& voices = {
                 kestrelvox::Supertonic3Voice::f1, kestrelvox::Supertonic3Voice::f2,
                 kestrelvox::Supertonic3Voice::m1, kestrelvox::Supertonic3Voice::m2,
                 kestrelvox::Supertonic3Voice::m3}) const;

  struct State {
    std::mutex mutex;
    std::deque<float> durations;
    float amplitude = 0.5f;
    test_support::ml::PredictClock clock;
  };

 private:
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, std::shared_ptr<test_support::ml::ProgrammaticModel>> programs_;
};

}  // namespace test_support::supertonic3
