#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

// Synthetic CAM++ models with the real feature names:
//   front end "CamPlusPreprocessor": "waveform" float32 [1, N] ->
//     "features" float32 [1, 2] = (tone frequency in Hz, largest magnitude)
//   network "CamPlusPlus": "feats" [1, 2] ->
//     "embedding" float32 [1, 192] = 3 × toneEmbedding(frequency)
// so a tone's embedding is its band's unit vector once normalised. Every
// call is recorded by its programmatic model.
namespace test_support::diarizer {

class SyntheticCampPlus {
 public:
  SyntheticCampPlus();
  ~SyntheticCampPlus();
  SyntheticCampPlus(const SyntheticCampPlus&) = delete;
  SyntheticCampPlus& operator=(const SyntheticCampPlus&) = delete;

  test_support::ml::ProgrammaticModel& frontEnd() const { return *frontEnd_; }
  test_support::ml::ProgrammaticModel& network() const { return *network_; }

  // The network answers with exactly these values ([1, count]) instead.
  void setEmbedding(std::optional<std::vector<float>> values);

  // Writes "CamPlusPreprocessor.mlmodelc" and "CamPlusPlus.mlmodelc" into
  // `folder` (created when missing) and returns it.
  std::filesystem::path install(const std::filesystem::path& folder) const;

 private:
  struct Knobs {
    std::mutex mutex;
    std::optional<std::vector<float>> embedding;
  };
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::string frontEndName_;
  std::string networkName_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> frontEnd_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> network_;
};

}  // namespace test_support::diarizer
