#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_english_normalizer.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"

namespace kestrelvox {

namespace {

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// A Unicode letter or mark.
bool isLetterOrMark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool beginsWithLetter(const LuxTtsG2p::RawToken& token) {
  const std::u32string scalars = unicodeScalars(token.text);
  return !scalars.empty() && isLetterOrMark(scalars.front());
}

bool beginsWithDigit(const LuxTtsG2p::RawToken& token) {
  const std::u32string scalars = unicodeScalars(token.text);
  return !scalars.empty() && isDecimalDigit(scalars.front());
}

// One piece of the text between the tokens and the clauses: an item or a
// punctuation mark, with the scalar range it covers.
struct Entry {
  bool isItem = false;
  LuxTtsG2p::Item item;
  std::string punct;
  std::size_t start = 0, end = 0;
};

constexpr std::string_view kSpokenDot = "d\u02C8\u0251\u02D0t";
constexpr std::string_view kSpokenExclamation = "\u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n";

bool isClausePunct(std::string_view mark) { return mark.size() == 1 && std::string_view(",.!?;:").find(mark) != std::string_view::npos; }

bool isQuoteOrBracket(std::string_view mark) {
  for (const std::string_view quote : {"\"", "'", "(", ")", "[", "]", "\u00AB", "\u00BB"}) {
    if (mark == quote) return true;
  }
  return false;
}

}  // namespace

std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
  const std::u32string scalars = unicodeScalars(text);
  std::vector<RawToken> tokens;
  for (std::size_t i = 0; i < scalars.size();) {
    const char32_t c = scalars[i];
    std::size_t end = i + 1;
    if (isUnicodeWhitespace(c)) {
      i = end;
      continue;
    }
    if (isAsciiLetter(c)) {
      while (end < scalars.size() && (isAsciiLetter(scalars[end]) || scalars[end] == U'\'')) ++end;
    } else if (isDecimalDigit(c)) {
      while (end < scalars.size() && isDecimalDigit(scalars[end])) ++end;
    }
    tokens.push_back({utf8FromScalars(std::u32string_view(scalars).substr(i, end - i)), i, end});
    i = end;
  }
  return tokens;
}

std::string LuxTtsG2p::phonemize(std::string_view text) const {
  return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text));
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
  const std::vector<RawToken> tokens = rawTokens(text);

  std::vector<Entry> entries;
  for (std::size_t i = 0; i < tokens.size();) {
    const RawToken& token = tokens[i];
    if (beginsWithLetter(token) && i + 2 < tokens.size() && tokens[i + 1].text == "-" &&
        tokens[i + 1].start == token.end && tokens[i + 2].start == tokens[i + 1].end &&
        beginsWithLetter(tokens[i + 2])) {
      HyphItem compound{{token.text}};
      std::size_t end = token.end;
      std::size_t j = i + 1;
      while (j + 1 < tokens.size() && tokens[j].text == "-" && tokens[j].start == end &&
             tokens[j + 1].start == tokens[j].end && beginsWithLetter(tokens[j + 1])) {
        compound.words.push_back(tokens[j + 1].text);
        end = tokens[j + 1].end;
        j += 2;
      }
      entries.push_back({true, Item(std::move(compound)), {}, token.start, end});
      i = j;
    } else if (beginsWithLetter(token) || beginsWithDigit(token)) {
      entries.push_back({true, Item(WordItem{token.text}), {}, token.start, token.end});
      ++i;
    } else {
      entries.push_back({false, Item(), token.text, token.start, token.end});
      ++i;
    }
  }

  std::vector<Item> clause;
  std::vector<bool> breaks;
  bool pending = false;
  std::string output;
  const auto flush = [&] {
    if (!clause.empty()) {
      std::string joined;
      for (const std::string& unit : phonemizeClause(clause, true, breaks)) {
        if (unit.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += unit;
      }
      output += joined;
    }
    clause.clear();
    breaks.clear();
  };
  for (std::size_t e = 0; e < entries.size(); ++e) {
    Entry& entry = entries[e];
    if (entry.isItem) {
      clause.push_back(std::move(entry.item));
      breaks.push_back(pending);
      pending = false;
      continue;
    }
    const bool dash = entry.punct == "\u2014" || entry.punct == "\u2013";
    const std::string mark = dash ? std::string(";") : entry.punct;
    const bool attached =
        e > 0 && entries[e - 1].end == entry.start && e + 1 < entries.size() && entries[e + 1].start == entry.end;
    if (isClausePunct(mark) || mark == "\u2026") {
      if (attached && mark == ".") {
        clause.push_back(LiteralItem{std::string(kSpokenDot)});
        breaks.push_back(false);
      } else if (attached && mark == "!") {
        clause.push_back(LiteralItem{std::string(kSpokenExclamation)});
        breaks.push_back(false);
      } else if (attached && mark == ",") {
        // "a,b": two words of one clause.
      } else if (attached && mark == "?") {
        flush();
        pending = false;
      } else {
        flush();
        if (mark != "\u2026") {
          output += mark;
          if (mark == "," || mark == ";" || mark == ":") output += ' ';
        }
        pending = false;
      }
    } else if (isQuoteOrBracket(mark)) {
      if (!clause.empty()) pending = true;
    }
    // Any other mark is dropped.
  }
  flush();

  // One space between words; no leading or trailing blanks.
  std::string collapsed;
  collapsed.reserve(output.size());
  for (const char c : output) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  return std::string(trimAscii(collapsed, " \t"));
}

}  // namespace kestrelvox
