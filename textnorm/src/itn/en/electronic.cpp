#include "textnorm/src/itn/en/electronic.h"

#include <vector>

#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::electronic {

namespace {

using Words = std::vector<std::string_view>;

template <std::size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view word) {
  for (std::string_view entry : set) {
    if (word == entry) return true;
  }
  return false;
}

bool isStopWord(std::string_view lower) {
  static constexpr std::string_view kStopWords[] = {
      "or",   "an",   "is",   "in",   "on",   "at",    "to",    "of",     "by",    "as",
      "it",   "be",   "do",   "and",  "the",  "for",   "but",   "not",    "are",   "was",
      "has",  "had",  "did",  "may",  "can",  "with",  "from",  "this",   "that",  "were",
      "been", "have", "does", "will", "would", "could", "might", "shall", "should"};
  return oneOf(kStopWords, lower);
}

std::optional<char> digitWord(std::string_view lower, bool localPart) {
  if (lower == "oh" || lower == "zero" || (localPart && lower == "o")) return '0';
  static constexpr std::string_view kDigits[] = {"one", "two", "three", "four", "five",
                                                 "six", "seven", "eight", "nine"};
  for (std::size_t i = 0; i < std::size(kDigits); ++i) {
    if (lower == kDigits[i]) return static_cast<char>('1' + i);
  }
  return std::nullopt;
}

std::optional<std::string_view> domainSymbol(std::string_view lower) {
  if (lower == "dot") return ".";
  if (lower == "dash" || lower == "hyphen") return "-";
  if (lower == "slash") return "/";
  if (lower == "colon") return ":";
  return std::nullopt;
}

bool isLetterWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!text::isAsciiLetter(c)) return false;
  }
  return true;
}

std::string localPart(std::string_view typed) {
  const Words words = text::splitWhiteSpace(typed);
  std::string out;
  bool dotMark = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::string lower = text::toLower(word);
    bool keepMark = false;
    if (lower == "dot") {
      if (i == 0) {
        out += text::concat({word, " "});
      } else {
        out.push_back('.');
      }
    } else if (lower == "underscore") {
      out.push_back('_');
    } else if (lower == "dash" || lower == "hyphen") {
      out.push_back('-');
    } else if (const auto digit = digitWord(lower, true)) {
      if (dotMark) out.push_back(' ');
      out.push_back(*digit);
    } else if (word.size() == 1) {
      if (dotMark) out.push_back(' ');
      out += word;
    } else {
      if (dotMark) out.push_back(' ');
      out += word;
      keepMark = word.find('.') != std::string_view::npos;
    }
    dotMark = keepMark;
  }
  return out;
}

}  // namespace

std::string parse_domain_part_with_case(std::string_view typed) {
  const Words words = text::splitWhiteSpace(typed);
  std::string out;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::string lower = text::toLower(word);
    if (word.size() >= 2 && isStopWord(lower)) break;
    if (const auto symbol = domainSymbol(lower)) {
      out += *symbol;
      continue;
    }
    std::string item;
    bool letterItem = false;
    if (word.size() == 1 && text::isAsciiAlnum(word[0])) {
      item = std::string(word);
      letterItem = text::isAsciiLetter(word[0]);
    } else if (const auto digit = digitWord(lower, false)) {
      item = std::string(1, *digit);
    } else if (isLetterWord(word)) {
      out += word;
      continue;
    } else {
      break;
    }
    if (letterItem && i + 1 < words.size()) {
      const std::string_view next = words[i + 1];
      const std::string nextLower = text::toLower(next);
      if (next.size() >= 2 && isLetterWord(next) && !domainSymbol(nextLower) && nextLower != "hyphen") {
        out += text::concat({text::toLower(item), next});
        ++i;
        continue;
      }
    }
    out += item;
  }
  if (i < words.size()) {
    if (!out.empty()) out.push_back(' ');
    out += text::joinWords(words, i);
  }
  return out;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  // Lower-cased one character at a time: positions found in the copy cut the
  // typed text on character boundaries.
  const text::LoweredText lowered = text::lowerWithOrigins(t);
  const std::string_view l = lowered.lower;
  const auto typedFrom = [&](std::size_t lowerPos) { return t.substr(lowered.typedPosition(lowerPos)); };

  if (const std::size_t at = l.find(" at "); at != std::string_view::npos) {
    if (l.find(" dot ", at + 4) != std::string_view::npos) {
      const std::string_view before = t.substr(0, lowered.typedPosition(at));
      return text::concat({localPart(before), "@", parse_domain_part_with_case(typedFrom(at + 4))});
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kProtocols[] = {
      {"h t t p s colon slash slash ", "https://"},
      {"h t t p colon slash slash ", "http://"},
      {"https colon slash slash ", "https://"},
      {"http colon slash slash ", "http://"}};
  for (const auto& [opening, prefix] : kProtocols) {
    if (text::startsWith(l, opening)) {
      return text::concat({prefix, parse_domain_part_with_case(typedFrom(opening.size()))});
    }
  }
  for (std::string_view opening : {"w w w dot ", "w w w. ", "w w w . "}) {
    if (text::startsWith(l, opening)) return text::concat({"www.", parse_domain_part_with_case(typedFrom(opening.size()))});
  }
  if (l.find(" dot ") != std::string_view::npos) {
    std::string domain = parse_domain_part_with_case(t);
    if (domain.find('.') != std::string::npos) return domain;
  }
  return std::nullopt;
}

}  // namespace textnorm::itn::en::electronic
