#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/lang/lexical_tagger.h"

namespace kestrelvox {

// The engine's face of the text-normalization library for recognition text.
// Before sentence normalization it hides the spoken symbol words ("period",
// "dash", ...) that the lexical tagger calls nouns, verbs, adjectives or
// adverbs, so that "a period of time" keeps its word. The library holds all
// normalization state (custom rules included); an instance holds only its
// tagger factory, so every member may run on any number of threads.
class TextNormalizer {
 public:
  // A tagger for one masking call.
  using TaggerFactory = std::function<std::shared_ptr<const platform::lang::LexicalTagger>()>;

  // A text with some words replaced by private-use characters, and the word
  // each of those characters stands for.
  struct Mask {
    std::string text;
    std::unordered_map<char32_t, std::string> restore;
  };

  // The system's tagger by default.
  explicit TextNormalizer(TaggerFactory tagger = {});

  // The process-wide instance, on the system's tagger.
  static TextNormalizer& shared();

  const bool isNativeAvailable = true;
  bool isTnAvailable() const { return true; }

  // Spoken to written, one expression; no masking.
  std::string normalize(std::string_view text) const;
  // Spoken expressions inside a running text, the symbol words masked.
  std::string normalizeSentence(std::string_view text) const;
  std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
  // `result` with its text normalized as a sentence: `result` itself when
  // the text does not change; otherwise a copy without performance metrics
  // (the token timings still describe the recognized tokens).
  ASRResult normalize(const ASRResult& result) const;
  // Written to spoken English.
  std::string tnNormalize(std::string_view text) const;
  std::string tnNormalizeSentence(std::string_view text) const;

  // The library's custom rules. A text holding a NUL is ignored (the library
  // would see only its part before the NUL).
  void addRule(std::string_view spoken, std::string_view written) const;
  bool removeRule(std::string_view spoken) const;
  void clearRules() const;
  std::int64_t ruleCount() const;
  std::optional<std::string> version() const;

  // `text` with the symbol words the tagger classes as nouns, verbs,
  // adjectives or adverbs replaced, one private-use character each (from
  // U+E000, skipping characters the text already holds; once U+F8FF is
  // spent, later words stay). A text without any of the words comes back
  // untouched; otherwise the words are joined by single spaces. A one-word
  // text is never masked.
  Mask maskAmbiguousWords(std::string_view text) const;

 private:
  template <class Call>
  std::optional<std::string> maskedSentence(std::string_view text, Call call) const;

  TaggerFactory tagger_;
};

}  // namespace kestrelvox
