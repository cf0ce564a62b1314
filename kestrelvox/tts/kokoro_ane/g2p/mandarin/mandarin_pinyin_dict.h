#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrelvox {

// The readings the Mandarin front end gives to Hanzi: words of several
// characters to their syllables, and single characters (by scalar value) to
// their candidate readings, the first being the default. Immutable; copies
// share the tables.
class MandarinPinyinDict {
 public:
  // Phrases are looked up by views of the text, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Phrases = std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>>;
  using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

  // A table file that ends inside a record or holds invalid UTF-8.
  class LoadError : public std::runtime_error {
   public:
    explicit LoadError(const std::string& part)
        : std::runtime_error("Mandarin G2P dict " + part + " is truncated"), part_(part) {}
    // Which part of the file failed ("singles pinyin payload", ...).
    const std::string& part() const { return part_; }

   private:
    std::string part_;
  };

  // The contents of "pinyin_single.bin" and "pinyin_phrases.bin": headerless
  // records up to the end of the data; a later record replaces an earlier
  // one with the same key. Phrase keys are kept in NFC.
  static Singles parseSingles(std::string_view data);
  static Phrases parsePhrases(std::string_view data);

  // Phrase keys are stored in NFC.
  MandarinPinyinDict(Phrases phrases, Singles singles);

  // Reads and parses the single-character file, then the phrase file; the
  // first read error or LoadError passes on.
  static MandarinPinyinDict load(const std::filesystem::path& singlesFile, const std::filesystem::path& phrasesFile);

  const Phrases& phrases() const { return tables_->phrases; }
  const Singles& singles() const { return tables_->singles; }
  // The most characters of any phrase key; at least 1.
  int maxPhraseCharCount() const { return tables_->maxPhraseCharCount; }

 private:
  struct Tables {
    Phrases phrases;
    Singles singles;
    int maxPhraseCharCount = 1;
  };
  std::shared_ptr<const Tables> tables_;
};

}  // namespace kestrelvox
