#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"

namespace kestrelvox {

// The user's readings of Mandarin words: each word maps to pinyin syllables
// (which take part in erhua and tone sandhi) and pieces of raw bopomofo
// (copied as they are). Immutable; copies share the entries. Errors are
// KokoroAneError::inputProcessingFailed.
class MandarinCustomLexicon {
 public:
  // Bopomofo text without its leading "@".
  struct Bopomofo {
    std::string text;
    bool operator==(const Bopomofo&) const = default;
  };
  using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
  using Entries = std::unordered_map<std::string, std::vector<Token>>;

  struct Match {
    // In characters (grapheme clusters).
    std::size_t length = 0;
    const std::vector<Token>* tokens = nullptr;
  };

  // No entries.
  MandarinCustomLexicon();
  static const MandarinCustomLexicon& empty();

  // Words are stored in NFC (canonically equal words are one word, the last
  // one given winning); never fails.
  explicit MandarinCustomLexicon(Entries entries);
  // Token strings: "zi4" (digit-form pinyin that has a bopomofo form) or "@"
  // and bopomofo symbols, tone digits and allowed punctuation. Entries are
  // checked in the map's order; the first fault throws.
  static MandarinCustomLexicon fromStrings(const std::map<std::string, std::vector<std::string>>& entries);

  // One entry a line: the word, then its tokens, separated by white space.
  // Lines are split at line feeds (one carriage return before it dropped);
  // blank lines and lines starting with "#" after trimming are skipped. Line
  // faults (no tokens, a word on a second line) are reported before any
  // token fault.
  static MandarinCustomLexicon parse(std::string_view text);
  // Reads the file whole (a read error passes on) and parses it.
  static MandarinCustomLexicon load(const std::filesystem::path& file);

  // Both lexicons' entries; the argument's tokens win for a word in both.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

  // The longest entry whose word is the characters of `characters` starting
  // at `from`, or none.
  std::optional<Match> longestMatch(std::span<const std::string> characters, std::size_t from) const;

  const Entries& entries() const { return data_->entries; }
  // The most characters of any word; 0 without entries.
  std::size_t maxKeyCharCount() const { return data_->maxKeyCharCount; }
  std::size_t count() const { return data_->entries.size(); }
  bool isEmpty() const { return data_->entries.empty(); }

  bool operator==(const MandarinCustomLexicon& other) const;

 private:
  struct Data {
    Entries entries;
    std::size_t maxKeyCharCount = 0;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace kestrelvox
