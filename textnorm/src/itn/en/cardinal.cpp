#include "textnorm/src/itn/en/cardinal.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::cardinal {

namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ones() {
  static const Table table{{"zero", 0},     {"one", 1},       {"two", 2},        {"three", 3},     {"four", 4},
                           {"five", 5},     {"six", 6},       {"seven", 7},      {"eight", 8},     {"nine", 9},
                           {"ten", 10},     {"eleven", 11},   {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
                           {"fifteen", 15}, {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}};
  return table;
}

const Table& tens() {
  static const Table table{{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
                           {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
  return table;
}

const std::unordered_map<std::string_view, Int128>& scales() {
  static const std::unordered_map<std::string_view, Int128> table{
      {"hundred", 100},
      {"thousand", 1000},
      {"million", 1000000},
      {"billion", 1000000000},
      {"trillion", Int128{1000000000000}},
      {"quadrillion", Int128{1000000000000000}},
      {"quintillion", Int128{1000000000000000000}},
      {"sextillion", Int128{1000000000000000000} * 1000},
      {"lakh", 100000},
      {"crore", 10000000}};
  return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
  const auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The lower-cased text split at white space, without "a" and "and".
struct WordList {
  std::string lower;
  std::vector<std::string_view> words;
};

WordList wordList(std::string_view text) {
  WordList list;
  list.lower = text::toLower(text);
  for (std::string_view word : text::splitWhiteSpace(list.lower)) {
    if (word != "a" && word != "and") list.words.push_back(word);
  }
  return list;
}

// The value of a run of single-digit words, or none when one is not such a
// word or the digits do not fit.
std::optional<Int128> digitRun(std::span<const std::string_view> words) {
  std::string digits;
  digits.reserve(words.size());
  for (std::string_view word : words) {
    const auto digit = single_digit_char(word);
    if (!digit) return std::nullopt;
    digits.push_back(*digit);
  }
  return text::parseDigits128(digits);
}

bool allSingleDigits(std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (!single_digit_char(word)) return false;
  }
  return true;
}

// Running total and current group over every word; none for an unknown word
// or an overflow.
std::optional<Int128> generalReading(std::span<const std::string_view> words) {
  Int128 total = 0;
  Int128 current = 0;
  for (std::string_view word : words) {
    if (auto v = lookup(ones(), word); v || (v = lookup(tens(), word))) {
      const auto sum = text::checkedAdd(current, *v);
      if (!sum) return std::nullopt;
      current = *sum;
      continue;
    }
    if (word == "hundred") {
      const auto product = text::checkedMul(current == 0 ? 1 : current, 100);
      if (!product) return std::nullopt;
      current = *product;
      continue;
    }
    const auto scale = scales().find(word);
    if (scale == scales().end()) return std::nullopt;
    const auto product = text::checkedMul(current == 0 ? 1 : current, scale->second);
    if (!product) return std::nullopt;
    const auto sum = text::checkedAdd(total, *product);
    if (!sum) return std::nullopt;
    total = *sum;
    current = 0;
  }
  return text::checkedAdd(total, current);
}

// A teen ("eleven" to "nineteen") or tens word before "hundred".
std::optional<std::int64_t> teenOrTens(std::string_view word) {
  if (auto v = lookup(ones(), word); v && *v >= 11) return v;
  return lookup(tens(), word);
}

// words_to_number over words that are already lower-case and filtered.
std::optional<Int128> readWords(std::span<const std::string_view> words) {
  if (words.empty()) return std::nullopt;
  if (words.size() >= 2 && allSingleDigits(words)) return digitRun(words);
  return grammatical_words_to_number(words);
}

}  // namespace

std::optional<Int128> scale_value(std::string_view word) {
  const auto it = scales().find(word);
  if (it == scales().end()) return std::nullopt;
  return it->second;
}

std::optional<char> single_digit_char(std::string_view word) {
  if (word == "o" || word == "oh" || word == "zero") return '0';
  static constexpr std::string_view kDigits[] = {"one", "two", "three", "four", "five",
                                                 "six", "seven", "eight", "nine"};
  for (std::size_t i = 0; i < std::size(kDigits); ++i) {
    if (word == kDigits[i]) return static_cast<char>('1' + i);
  }
  return std::nullopt;
}

std::optional<Int128> words_to_number(std::string_view text) {
  const WordList list = wordList(text);
  return readWords(list.words);
}

std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> words) {
  if (words.empty()) return std::nullopt;
  // "nineteen hundred eighty four" reads the words after "hundred" as a number
  // of their own, which may again start with a teen hundred. The chain is
  // followed without recursion, so that a long one neither deepens the stack
  // nor copies the rest of the text at every step.
  std::vector<std::size_t> chain;
  std::size_t pos = 0;
  std::optional<Int128> value;
  for (;;) {
    const std::size_t left = words.size() - pos;
    const auto first = left >= 2 && words[pos + 1] == "hundred" ? teenOrTens(words[pos]) : std::nullopt;
    if (!first) {
      // Not a teen hundred: the rest is read on its own (at the top, by the
      // general reading; further in, as a whole number).
      value = pos == 0 ? generalReading(words) : readWords(words.subspan(pos));
      break;
    }
    if (left == 2) {
      value = Int128{*first} * 100;
      break;
    }
    chain.push_back(pos);
    pos += 2;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::size_t at = *it;
    if (value) {
      value = text::checkedAdd(Int128{*teenOrTens(words[at])} * 100, *value);
      if (!value) return std::nullopt;
    } else {
      value = generalReading(words.subspan(at));
    }
  }
  return value;
}

std::optional<Int128> words_to_number_aviation(std::string_view text) {
  const WordList list = wordList(text);
  const auto& words = list.words;
  if (words.empty()) return std::nullopt;
  if (words.size() >= 2 && allSingleDigits(words)) return digitRun(words);
  for (std::string_view word : words) {
    if (scales().count(word) != 0) return grammatical_words_to_number(words);
  }
  std::vector<std::int64_t> groups;
  for (std::size_t i = 0; i < words.size();) {
    if (const auto t = lookup(tens(), words[i])) {
      if (i + 1 < words.size()) {
        if (const auto o = lookup(ones(), words[i + 1]); o && *o >= 1 && *o <= 9) {
          groups.push_back(*t + *o);
          i += 2;
          continue;
        }
      }
      groups.push_back(*t);
      ++i;
      continue;
    }
    const auto o = lookup(ones(), words[i]);
    if (!o) return std::nullopt;
    groups.push_back(*o);
    ++i;
  }
  if (groups.size() == 1) return Int128{groups.front()};
  std::string digits;
  for (std::int64_t group : groups) digits += text::toDecimal(group);
  return text::parseDigits128(digits);
}

bool take_sign(std::string_view& text) {
  for (std::string_view sign : {"minus ", "negative "}) {
    if (text::startsWith(text, sign)) {
      text.remove_prefix(sign.size());
      return true;
    }
  }
  return false;
}

std::optional<std::string> parse_with_reading(std::string_view input, Reader reader) {
  const std::string_view trimmed = text::trim(input);
  const std::string lower = text::toLower(trimmed);
  if (lower == "zero") return std::string(trimmed);
  if (!trimmed.empty() && lower == "twelve" && trimmed.find(' ') == std::string_view::npos) {
    std::size_t pos = 0;
    if (text::isUppercase(text::decodeAt(trimmed, pos))) return std::string(trimmed);
  }
  std::string_view rest = lower;
  const bool negative = take_sign(rest);
  const auto value = reader(rest);
  if (!value) return std::nullopt;
  std::string out(negative ? "-" : "");
  out += text::toDecimal(*value);
  return out;
}

}  // namespace textnorm::itn::en::cardinal
