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

#include "kestrelvox/tts/quenlet/quenlet_variant.h"
#include "test_support/ml/programmatic_model.h"

namespace test_support {
class FixtureHub;
}

// The Quenlet models of both variants as programmatic models with the real
// feature names, for tests and benchmarks. C is 192 for micro, 128 for nano.
//
//   encoder            "tokens" [1, 512], "x_mask" [1, 1, 512] →
//                      "m_p" [1, C, 512], "logs_p" [1, C, 512], "logw" [1, 512]
//   synthesizer_f<N>   "z_p" [1, C, N], "y_mask" [1, 1, N] → "audio" [1, 256 N]
//
// The encoder answers each token id from its script: logw = ln(k − 0.5) for
// k frames (2 unless set; −∞ for none), so the ceiling of its exponential is
// exactly k; "m_p" is mean(id, c) (channel 0 the id's amplitude, 0.5 unless
// set, the others (id + c) / 1024); "logs_p" is the log standard deviation set for all tokens (−∞ by
// default: no noise reaches the frames). The synthesizer makes frame u a
// 440 Hz tone of amplitude z_p[0, u].
namespace test_support::quenlet {

class SyntheticQuenlet {
 public:
  SyntheticQuenlet();
  ~SyntheticQuenlet();
  SyntheticQuenlet(const SyntheticQuenlet&) = delete;
  SyntheticQuenlet& operator=(const SyntheticQuenlet&) = delete;

  // Scripts, applied from the next prediction on.
  void setFrames(std::int32_t id, int frames);
  // The raw log duration of `id`, in place of its frame script.
  void setLogDuration(std::int32_t id, float logw);
  void setAmplitude(std::int32_t id, float amplitude);
  void setLogStd(float logStd);
  // The named output of every model comes in this element type (none: float32).
  void setOutputType(const std::string& output, std::optional<platform::ml::DataType> type);
  // Whether the programs record their calls (on by default).
  void setRecordCalls(bool record);

  // The encoder's mean for `id` in channel `c`.
  float mean(std::int32_t id, std::int64_t channel) const;

  test_support::ml::ProgrammaticModel& program(kestrelvox::QuenletVariant variant, const std::string& bundleName) const;

  // Time spent in the models' predict functions since the last reset.
  std::chrono::nanoseconds predictTime() const;
  void resetPredictTime();

  // Writes the variant's named bundles (all nine by default) into `folder`.
  void install(kestrelvox::QuenletVariant variant, const std::filesystem::path& folder,
               const std::optional<std::set<std::string>>& names = std::nullopt) const;
  // Serves both variants' bundles as the Quenlet repository on `hub`.
  void serve(test_support::FixtureHub& hub) const;

  struct State {
    std::mutex mutex;
    std::map<std::int32_t, int> frames;
    std::map<std::int32_t, float> logDurations;
    std::map<std::int32_t, float> amplitudes;
    std::map<std::string, platform::ml::DataType> outputTypes;
    float logStd;
    test_support::ml::PredictClock clock;
  };

 private:
  std::string modelName(kestrelvox::QuenletVariant variant, const std::string& bundle) const;

  std::string prefix_;
  std::shared_ptr<State> state_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<test_support::ml::ProgrammaticModel>> programs_;
};

}  // namespace test_support::quenlet
