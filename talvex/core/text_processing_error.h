#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace talvex {

// A source and a target language, each a language identifier.
struct LanguagePair {
  std::string source{};
  std::string target{};

  // The source and the target joined by "-".
  std::string id() const { return source + "-" + target; }
  bool operator==(const LanguagePair&) const = default;
};

// The failures of the on-device text service (translation, summaries,
// meeting analysis). what() is the description shown to the user.
class TextProcessingError : public std::runtime_error {
 public:
  enum class Kind { unavailable, languagesMissing, unsupported, empty, undetected, tooLong };

  // The service cannot be used here; `message` says why and is the
  // description.
  static TextProcessingError unavailable(const std::string& message);
  // The pair can be translated once its languages are installed.
  static TextProcessingError languagesMissing(const LanguagePair& pair);
  static TextProcessingError unsupported(const LanguagePair& pair);
  static TextProcessingError empty();
  static TextProcessingError undetected();
  static TextProcessingError tooLong();

  Kind kind() const { return kind_; }
  // The pair of languagesMissing and unsupported; absent otherwise.
  const std::optional<LanguagePair>& pair() const { return pair_; }
  std::string errorDescription() const { return what(); }

 private:
  TextProcessingError(Kind kind, const std::string& description, std::optional<LanguagePair> pair = std::nullopt);

  Kind kind_;
  std::optional<LanguagePair> pair_;
};

}  // namespace talvex
