#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::lang {

// The lexical classes a tagger tells apart.
enum class LexicalClass { noun, verb, adjective, adverb, other };

// Tells the lexical class of a word of a text. Thread-safe.
class LexicalTagger {
 public:
  virtual ~LexicalTagger() = default;
  // The class of the word of `text` that starts at byte `position` (the run
  // of letters, digits and inner apostrophes from there); absent when the
  // tagger knows none for it or no word starts there.
  virtual std::optional<LexicalClass> lexicalClass(std::string_view text, std::size_t position) const = 0;
};

// A tagger over the word index of a WordNet database in `folder`
// (index.noun, index.verb, index.adj, index.adv, read on first use): a word
// gets the class that lists the most tagged senses for it, ties going to
// noun, verb, adjective, adverb in that order. WordNet has no context, so a
// word gets the same class in every text. Missing files know no word.
std::shared_ptr<LexicalTagger> wordNetLexicalTagger(std::filesystem::path folder);

// The tagger of this system: WordNet from Debian's wordnet-base
// (/usr/share/wordnet), loaded once per process.
std::shared_ptr<LexicalTagger> systemLexicalTagger();

}  // namespace platform::lang
