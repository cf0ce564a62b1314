#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/supertonic3/pipeline/synthesize/supertonic3_synthesizer.h"
#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

class Supertonic3ModelStore;

// The Supertonic-3 engine: text in one of 32 languages, spoken with a voice
// style, as mono 32-bit float samples at the model set's rate (44100 Hz by
// default). initialize() makes sure the models are on the disk and loads
// them; synthesize() cuts the text into chunks the models can read,
// synthesizes them one after the other and joins them with short silences.
// Thread-safe: one lock over the fields, not held while loading or
// synthesizing, so syntheses may overlap.
class Supertonic3Manager {
 public:
  struct Result {
    std::vector<float> samples;
    // The predicted chunk durations plus the gaps, in seconds.
    float duration = 0;
  };

  // `directory` is the base folder of the downloads (none: the synthesizers'
  // default). Loads nothing.
  explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                              Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_());
  Supertonic3Manager(const Supertonic3Manager&) = delete;
  Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

  // A manager whose initialize() has succeeded; its errors pass through.
  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
      std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
      platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::default_(), std::stop_token stop = {});

  bool isAvailable() const;

  // Downloads what is missing and loads the models and the character table,
  // unless ready. Throws the store's errors, or
  // Supertonic3Error::unicodeIndexerLoadFailed when "unicode_indexer.json"
  // is missing or not a JSON array of integers; the manager stays unready.
  void initialize(std::stop_token stop = {});

  // Throws Supertonic3Error: notInitialized; emptyText when no chunk is
  // left of the text; inferenceFailed("silence", …) for a silence too long
  // to count in samples (before any model runs; a NaN or negative silence
  // counts as none); the first failing chunk's error (nothing of the earlier
  // chunks is returned). A cancellation passes through.
  Result synthesize(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                    int totalSteps = Supertonic3Constants::defaultTotalSteps,
                    float speed = Supertonic3Constants::defaultSpeed,
                    float silenceDuration = Supertonic3Constants::defaultSilenceDuration, std::stop_token stop = {});

  // Unloads the models and forgets them; initialize() may be called again.
  void cleanup();

 private:
  mutable std::mutex mutex_;
  AppLogger logger_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::optional<Supertonic3Synthesizer> synthesizer_;
  const std::optional<std::filesystem::path> directory_;
  const platform::ml::ComputeUnits computeUnits_;
  const Supertonic3VectorEstimator vectorEstimatorOption_;
};

}  // namespace kestrelvox
