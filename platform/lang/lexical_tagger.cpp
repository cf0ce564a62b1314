#include "platform/lang/lexical_tagger.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::lang {
namespace {

// The lower-case form of the word of `text` at `position`, or nothing.
std::string wordAt(std::string_view text, std::size_t position) {
  std::string word;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(position);
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) break;
    if (c == '\'' || c == 0x2019) {
      // An apostrophe belongs to the word only between two of its letters.
      std::int32_t next = i;
      UChar32 following = -1;
      if (next < length) U8_NEXT(bytes, next, length, following);
      if (word.empty() || following < 0 || !u_isalnum(following)) break;
      word.push_back('\'');
      continue;
    }
    if (!u_isalnum(c)) break;
    const UChar32 lower = u_tolower(c);
    char encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    UBool error = false;
    U8_APPEND(encoded, size, U8_MAX_LENGTH, lower, error);
    if (error) break;
    word.append(encoded, static_cast<std::size_t>(size));
  }
  return word;
}

class WordNetTagger final : public LexicalTagger {
 public:
  explicit WordNetTagger(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<LexicalClass> lexicalClass(std::string_view text, std::size_t position) const override {
    if (position >= text.size()) return std::nullopt;
    const std::string word = wordAt(text, position);
    if (word.empty()) return std::nullopt;
    std::call_once(loaded_, [this] { load(); });
    const auto found = classes_.find(word);
    if (found == classes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // One line of an index file: lemma pos synset_cnt p_cnt [ptr_symbol...]
  // sense_cnt tagsense_cnt synset_offset... Licence lines begin with blanks.
  void load() const {
    static constexpr std::array<std::pair<const char*, LexicalClass>, 4> files{{
        {"index.noun", LexicalClass::noun},
        {"index.verb", LexicalClass::verb},
        {"index.adj", LexicalClass::adjective},
        {"index.adv", LexicalClass::adverb},
    }};
    std::unordered_map<std::string, std::pair<long, LexicalClass>> best;
    for (const auto& [name, lexicalClass] : files) {
      std::ifstream in(folder_ / name);
      std::string lemma, pos;
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == ' ') continue;
        std::istringstream fields(line);
        long synsets = 0, pointers = 0;
        if (!(fields >> lemma >> pos >> synsets >> pointers)) continue;
        if (lemma.find('_') != std::string::npos) continue;
        std::string symbol;
        for (long p = 0; p < pointers; ++p) fields >> symbol;
        long senses = 0, tagged = 0;
        if (!(fields >> senses >> tagged)) continue;
        // The files are read in the order of the ties, so only a greater
        // count takes a word over.
        const auto [entry, inserted] = best.try_emplace(lemma, tagged, lexicalClass);
        if (!inserted && tagged > entry->second.first) entry->second = {tagged, lexicalClass};
      }
    }
    classes_.reserve(best.size());
    for (auto& [word, entry] : best) classes_.emplace(word, entry.second);
  }

  std::filesystem::path folder_;
  mutable std::once_flag loaded_;
  mutable std::unordered_map<std::string, LexicalClass> classes_;
};

}  // namespace

std::shared_ptr<LexicalTagger> wordNetLexicalTagger(std::filesystem::path folder) {
  return std::make_shared<WordNetTagger>(std::move(folder));
}

std::shared_ptr<LexicalTagger> systemLexicalTagger() {
  static const std::shared_ptr<LexicalTagger> tagger = wordNetLexicalTagger("/usr/share/wordnet");
  return tagger;
}

}  // namespace platform::lang
