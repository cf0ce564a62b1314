#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::lang {

// Tells which language a text is written in. Thread-safe.
class LanguageRecognizer {
 public:
  virtual ~LanguageRecognizer() = default;
  // The identifier of the language most of `text` is in ("en", "pt"); absent
  // when none can be recognised.
  virtual std::optional<std::string> dominantLanguage(std::string_view text) const = 0;
  // The language of `text` among `candidates` (identifiers such as "en" or
  // "pt-BR"), as written there: the caller knows that the text can only be
  // useful in one of them, which lets a short sentence be placed where the
  // confident answer above has none. Absent when the text reads as none of
  // them. By default the confident answer, when it is a candidate.
  virtual std::optional<std::string> likeliestLanguage(std::string_view text,
                                                       const std::vector<std::string>& candidates) const;
  // Whether `text` reads as `language` rather than as `expected`, the
  // language the caller has placed it in, which may weigh a little more
  // where the two are hard to tell apart, so that a text that reads as well
  // in either stays where it was. By default, whether `language` is the
  // likeliest of the two.
  virtual bool readsAs(std::string_view text, const std::string& language, const std::string& expected) const;
};

// The recognizer of this system: the compact language detector (CLD2). Its
// confident answer needs more text than a dictated sentence often has; among
// candidates it reads its best-effort guesses, with the candidates as hints.
std::shared_ptr<LanguageRecognizer> systemLanguageRecognizer();

}  // namespace platform::lang
