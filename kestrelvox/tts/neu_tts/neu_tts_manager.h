#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/neu_tts/neu_tts_constants.h"
#include "kestrelvox/tts/neu_tts/neu_tts_models.h"
#include "kestrelvox/tts/neu_tts/neu_tts_synthesizer.h"

namespace kestrelvox {

// The NeuTTS engine's entry: loads the model set once (on initialize() or
// the first synthesis) and speaks text with a preset speaker and an emotion.
// Thread-safe; the lock covers only the loaded set, so loads and syntheses
// run outside it and calls overlap, sharing the read-only models. A failed
// load leaves the manager without models and the next call loads again.
class NeuTtsManager {
 public:
  struct Audio {
    std::vector<float> samples;
    int sampleRate = NeuTtsConstants::sampleRate;
    bool operator==(const Audio&) const = default;
  };

  NeuTtsManager();

  // Loads the models unless loaded; load errors pass through unchanged.
  void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // Loads first when needed; the synthesizer's errors pass through
  // unchanged. `topK` is at least 1.
  Audio synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                   int topK, std::uint64_t seed, std::stop_token stop = {});
  // With the engine's defaults: the first preset speaker, "neutral",
  // temperature 1 and top-k 50.
  Audio synthesize(std::string_view text, std::uint64_t seed, std::stop_token stop = {});

  // The preset speakers of the loaded set (empty before a load).
  std::vector<std::string> speakers() const;

  // "Synthesized 1.23s (62 codes): prefill 12ms, decode 3.4ms/token, codec 5ms".
  static std::string summary(const NeuTtsSynthesizer::Result& result);

 private:
  std::shared_ptr<const NeuTtsModels> loaded(const DownloadProgressHandler& progressHandler, std::stop_token stop);

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<const NeuTtsModels> models_;
};

}  // namespace kestrelvox
