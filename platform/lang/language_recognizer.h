#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::lang {

// Tells which language a text is written in. Thread-safe.
class LanguageRecognizer {
 public:
  virtual ~LanguageRecognizer() = default;
  // The identifier of the language most of `text` is in ("en", "pt"); absent
  // when none can be recognised.
  virtual std::optional<std::string> dominantLanguage(std::string_view text) const = 0;
};

// The recognizer of this system: the compact language detector (CLD2),
// which names a language only when it is confident of it.
std::shared_ptr<LanguageRecognizer> systemLanguageRecognizer();

}  // namespace platform::lang
