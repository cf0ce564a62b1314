#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The nine languages of the multilingual grapheme-to-phoneme model. The raw
// value is the network's language code.
enum class MultilingualG2PLanguage {
  americanEnglish,
  britishEnglish,
  spanish,
  french,
  hindi,
  italian,
  japanese,
  brazilianPortuguese,
  mandarinChinese,
};

inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
std::string_view charsiuCode(MultilingualG2PLanguage language);
// The code exactly; none for any other text.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view code);
// "<" + code + ">: ", put before every word.
std::string prefix(MultilingualG2PLanguage language);
// The language whose voice prefix ("af", "bm", "zf", ...) is the voice name's
// first two characters, compared exactly.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

// A byte-level encoder-decoder grapheme-to-phoneme model of nine languages,
// the language given as a text prefix before the word, decoded greedily. Its
// two bundles must already lie in the Kokoro model folder of the
// synthesizers' cache root. One process-wide instance; its calls run one
// after another under its lock.
class MultilingualG2PModel {
 public:
  static constexpr std::int32_t padTokenId = 0;
  static constexpr std::int32_t eosTokenId = 1;
  static constexpr std::int32_t byteOffset = 3;
  static constexpr int maxDecodeSteps = 128;

  static MultilingualG2PModel& shared();
  // A fresh, unloaded instance for tests that need one of their own.
  static std::unique_ptr<MultilingualG2PModel> makeForTesting();

  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  // Loads both models unless they are loaded. Throws MultilingualG2PError for
  // a missing bundle; model-load errors pass through.
  void ensureModelsAvailable();

  // The phoneme symbols of `word`, one character each, blanks dropped; none
  // when the decoded bytes are empty or not UTF-8. Loads on first use; when
  // loading fails and the environment has a variable "CI", logs a warning
  // and answers none instead of throwing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

 private:
  MultilingualG2PModel();
  void loadIfNeeded();

  std::mutex mutex_;
  AppLogger logger_;
  std::optional<platform::ml::Model> encoder_;
  std::optional<platform::ml::Model> decoder_;
};

class MultilingualG2PError : public std::runtime_error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  static MultilingualG2PError modelLoadFailed(const std::string& message);
  static MultilingualG2PError encoderPredictionFailed();
  static MultilingualG2PError decoderPredictionFailed();
  Kind kind() const { return kind_; }

 private:
  MultilingualG2PError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace kestrelvox
