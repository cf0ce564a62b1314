#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_mel_spectrogram.h"

// The Cohere front end's independent reference: a numpy rendering run by the
// system's python3, fed with audio that sox synthesises. Each helper throws
// std::runtime_error, naming the command, when a program fails.
namespace test_support::cohere {

// Runs sox with `synthArguments` (everything after "synth", e.g.
// "10 sine 440 vol 0.5") into `file` as raw 16 kHz mono float32 and returns
// the samples. Noise is repeatable from run to run.
std::vector<float> soxSynth(const std::string& synthArguments, const std::filesystem::path& file);

struct OracleJob {
  std::filesystem::path input;  // raw float32 samples, as soxSynth writes them
  float preemph = 0;            // in place of the configuration's
};

struct OracleResult {
  std::vector<std::vector<float>> mel;
  std::int64_t validFrames = 0;
  // Per call of the features plus fitting them to 3500 frames, when timed.
  double msPerCall = 0;
};

// One interpreter run for every job; `repeat` above 0 also times each job
// that many times. Work files go into `workFolder`.
std::vector<OracleResult> runMelOracle(const kestrelvox::CohereMelSpectrogram::Config& config,
                                       const std::vector<OracleJob>& jobs, const std::filesystem::path& workFolder,
                                       int repeat = 0);

}  // namespace test_support::cohere
