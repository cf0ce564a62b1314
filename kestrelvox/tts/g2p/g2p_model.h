#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The English grapheme-to-phoneme model: an encoder-decoder pair run with
// greedy decoding on one word at a time, the fallback of the English
// phonemizers for words their lexicons do not know. Its vocabulary and two
// bundles must already lie in the Kokoro model folder of the synthesizers'
// cache root; it downloads nothing. One process-wide instance; its calls run
// one after another under its lock.
class G2PModel {
 public:
  class G2PModelError : public std::runtime_error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static G2PModelError vocabLoadFailed(const std::string& message);
    static G2PModelError modelLoadFailed(const std::string& message);
    static G2PModelError encoderPredictionFailed();
    static G2PModelError decoderPredictionFailed();
    Kind kind() const { return kind_; }

   private:
    G2PModelError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  static constexpr int maxDecodeSteps = 64;

  static G2PModel& shared();
  // A fresh, unloaded instance for tests that need one of their own.
  static std::unique_ptr<G2PModel> makeForTesting();

  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  // Loads the vocabulary and both models unless they are loaded. Throws
  // G2PModelError for a missing file or a malformed vocabulary; file,
  // JSON-parse and model-load errors pass through.
  void ensureModelsAvailable();

  // The phoneme tokens of `word` (looked up character by character exactly
  // as given), or none when decoding yields nothing. Loads on first use; when
  // loading fails and the environment has a variable "CI", logs a warning
  // and answers none instead of throwing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word);

 private:
  G2PModel();
  void loadIfNeeded();

  std::mutex mutex_;
  AppLogger logger_;
  std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
  std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
  std::int32_t bosTokenId_ = 1;
  std::int32_t eosTokenId_ = 2;
  std::int32_t unkTokenId_ = 3;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
};

}  // namespace kestrelvox
