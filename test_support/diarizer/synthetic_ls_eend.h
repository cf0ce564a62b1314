#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/ls_eend/ls_eend_metadata.h"
#include "test_support/ml/programmatic_model.h"

// A synthetic LS-EEND model with the real tensor names and a small
// configuration (8 kHz, hop 80, window 200, 23 mels, subsampling 10, chunk
// 10, context 12, conv delay 2, 4 speakers: 0.1 s output frames), whose
// "voices" are steady tones (voice v of voices() at its frequency).
//
// Each output frame is the voice whose calibrated mel band stands out in the
// chunk's feature frames of that output frame (the band each tone lights up
// is found once with the front end's own analyser). Slots go to voices in
// order of first appearance; that table lives in "dec_kv", so slots persist
// only while the state is carried. Output frame j reports the decision of
// frame j − convDelay (the pending decisions travel in "cnn_window"). Frames
// whose "valid_mask" is 0 report 0.9 on every slot. Probabilities: 0.95 for
// the frame's slot, 0.02 elsewhere.
namespace test_support::diarizer {

class SyntheticLSEEND {
 public:
  static constexpr float kActive = 0.95f;
  static constexpr float kInactive = 0.02f;
  static constexpr float kWarmup = 0.9f;

  enum class Config { valid, absent, malformed, zeroSizes };

  explicit SyntheticLSEEND(Config config = Config::valid);
  ~SyntheticLSEEND();
  SyntheticLSEEND(const SyntheticLSEEND&) = delete;
  SyntheticLSEEND& operator=(const SyntheticLSEEND&) = delete;

  static kestrelvox::LSEENDMetadata metadata();
  test_support::ml::ProgrammaticModel& model() const { return *model_; }
  // Tone frequencies of the voices, 1-based: voice v is voices()[v - 1].
  static const std::vector<double>& voices();
  // Audio at 8 kHz with voice script[f] (0: silence) in output frame f
  // (800 samples each), over a quiet noise floor.
  static std::vector<float> recording(const std::vector<int>& script);
  double modelSeconds() const;

  std::filesystem::path install(const std::filesystem::path& folder,
                                const std::string& bundleName = "ls_eend.mlmodelc") const;

 private:
  std::string name_;
  std::shared_ptr<std::atomic<std::int64_t>> nanoseconds_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<test_support::ml::ProgrammaticModel> model_;
};

}  // namespace test_support::diarizer
