#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace kestrelvox {

// The English grapheme-to-phoneme converter of LuxTTS: normalized English
// text to the IPA phoneme string its tokenizer maps to ids ("ˈ" and "ˌ" mark
// stress). It reads a pronunciation lexicon with context variants (raw
// DEFLATE of "word TAB mid [TAB final TAB unstr TAB vowel TAB pause TAB start
// TAB rvar]" lines) and an auxiliary JSON file of phrases, homographs, word
// flag sets and letter names. Words missing from the lexicon are never
// guessed letter by letter into sounds: they are built from a lexicon word
// and an "s" ending, from their capitalisation parts, or spelled.
//
// Immutable once built: any number of threads may convert text with one
// value at the same time.
class LuxTtsG2p {
 public:
  // One lexicon line; every variant is a whole pronunciation of the word.
  struct Row {
    std::string mid;                   // the default
    std::optional<std::string> final;  // at the end of a clause
    std::optional<std::string> unstr;  // when no primary-stressed word follows
    std::optional<std::string> vowel;  // before a vowel
    std::optional<std::string> pause;  // before a pause
    std::optional<std::string> start;  // at the start of a clause
    std::optional<std::string> rvar;   // before "ɹ"
    bool operator==(const Row&) const = default;
  };

  // One phrase of the auxiliary file.
  struct PhraseEntry {
    std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
    // Matched only at the end of a clause unless a variant valid elsewhere
    // applies.
    bool atEndOnly = false;
    bool operator==(const PhraseEntry&) const = default;
  };

  // A piece of the text: its text and its half-open range in Unicode scalar
  // positions.
  struct RawToken {
    std::string text;
    std::size_t start = 0, end = 0;
    bool operator==(const RawToken&) const = default;
  };

  // One convertible piece of a clause.
  struct WordItem {
    std::string text;
  };
  // The words of a hyphenated compound, without the hyphens.
  struct HyphItem {
    std::vector<std::string> words;
  };
  // A ready phoneme string.
  struct LiteralItem {
    std::string phonemes;
  };
  using Item = std::variant<WordItem, HyphItem, LiteralItem>;

  // The bundled resources "luxtts_en_us_lexicon.tsv" + ".zz" and
  // "luxtts_en_us_g2p_aux" + ".json" (platform::sys::resourcePath).
  // Throws LuxTtsError::tokenizerFailed("bundled G2P resources missing")
  // when either is absent, else as the other constructor.
  LuxTtsG2p();
  // Throws LuxTtsError::tokenizerFailed: "cannot decompress lexicon: …",
  // "lexicon is not UTF-8", "malformed G2P aux JSON"; an unreadable file's
  // std::filesystem::filesystem_error and a JSON syntax error
  // (nlohmann::json::parse_error, or out_of_range for a number beyond a
  // double's range) pass through unchanged. The lexicon is read completely
  // before the auxiliary file.
  LuxTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile);

  // The phoneme string of raw English text: normalized
  // (LuxTtsEnglishNormalizer::normalize), then phonemizeNormalized. Never
  // fails; text with nothing to pronounce gives "".
  std::string phonemize(std::string_view text) const;
  std::string phonemizeNormalized(std::string_view text) const;
  // Words (ASCII letters and apostrophes), digit runs and single other
  // scalars, white space skipped.
  static std::vector<RawToken> rawTokens(std::string_view text);

  // One phoneme string per pronounced unit of a clause (phrases, words,
  // compounds, literals); `breakBefore` has one flag per item.
  std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                           const std::vector<bool>& breakBefore) const;
  std::string selectPhrase(const PhraseEntry& entry, const std::vector<std::string>& tokens, bool atEnd, bool atStart,
                           const std::optional<std::string>& nextFirstPhone, bool nextIsBreak) const;
  std::string selectHyph(const std::vector<std::string>& words, const std::optional<std::string>& flag, bool atEnd,
                         bool atStart, const std::optional<std::string>& nextFirstPhone, bool nextIsBreak,
                         bool stressedAfter) const;

  // The word's row as written ("’" read as "'"), else its lower-case form's.
  const Row* lookup(std::string_view word) const;
  // A word missing from the lexicon: a lexicon word plus the "s" ending,
  // spelled capitals, or its capitalisation parts.
  std::string oovPron(std::string_view word) const;
  static std::vector<std::string> camelParts(std::string_view word);
  std::string spellLetters(std::string_view word) const;
  static std::string letterNameWithStress(std::string_view name, std::string_view mark);
  static std::string suffixS(std::string_view pronunciation);
  std::optional<std::string> flagWord(std::string_view token) const;
  // The first character that is not a stress mark.
  static std::optional<std::string> firstPhone(std::string_view pronunciation);

  // The data, as read.
  const std::unordered_map<std::string, Row>& entries() const { return entries_; }
  const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
  std::size_t maxPhraseLength() const { return maxPhraseLength_; }
  const std::unordered_map<std::string, std::map<std::string, std::string>>& homographs() const {
    return homographs_;
  }
  const std::unordered_set<std::string>& verbf() const { return verbf_; }
  const std::unordered_set<std::string>& verbsf() const { return verbsf_; }
  const std::unordered_set<std::string>& nounf() const { return nounf_; }
  const std::unordered_set<std::string>& pastf() const { return pastf_; }
  const std::unordered_set<std::string>& verbextend() const { return verbextend_; }
  const std::unordered_set<std::string>& pauseWords() const { return pauseWords_; }
  const std::unordered_set<std::string>& allcapsWords() const { return allcapsWords_; }
  const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

 private:
  explicit LuxTtsG2p(std::pair<std::filesystem::path, std::filesystem::path> files);

  // The variant of a lexicon row that fits its neighbours; `allowStart`
  // false leaves out the clause-start variant.
  std::string chooseVariant(const Row& row, bool atEnd, bool atStart, const std::optional<std::string>& nextPhone,
                            bool breakFollows, bool& stressedAfter, bool allowStart = true) const;
  bool spelledAsCapitals(std::string_view word) const;

  std::unordered_map<std::string, Row> entries_;
  std::unordered_map<std::string, PhraseEntry> phrases_;
  std::size_t maxPhraseLength_ = 1;
  std::unordered_map<std::string, std::map<std::string, std::string>> homographs_;
  std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
  std::unordered_map<std::string, std::string> letters_;
};

}  // namespace kestrelvox
