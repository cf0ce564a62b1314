#include "textnorm/src/itn/en/ordinal.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::ordinal {

namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ordinalOnes() {
  static const Table table{
      {"zeroth", 0},       {"first", 1},       {"second", 2},      {"third", 3},          {"fourth", 4},
      {"fifth", 5},        {"sixth", 6},       {"seventh", 7},     {"eighth", 8},         {"ninth", 9},
      {"tenth", 10},       {"eleventh", 11},   {"twelfth", 12},    {"thirteenth", 13},    {"fourteenth", 14},
      {"fifteenth", 15},   {"sixteenth", 16},  {"seventeenth", 17}, {"eighteenth", 18},   {"nineteenth", 19}};
  return table;
}

const Table& ordinalTens() {
  static const Table table{{"twentieth", 20}, {"thirtieth", 30},  {"fortieth", 40},  {"fiftieth", 50},
                           {"sixtieth", 60},  {"seventieth", 70}, {"eightieth", 80}, {"ninetieth", 90}};
  return table;
}

const Table& ordinalScales() {
  static const Table table{
      {"hundredth", 100}, {"thousandth", 1000}, {"millionth", 1000000}, {"billionth", 1000000000}};
  return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
  const auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> readPrefix(const std::vector<std::string_view>& words, std::size_t from,
                                       std::size_t to) {
  const auto value = cardinal::words_to_number(text::joinWords(words, from, to));
  if (!value) return std::nullopt;
  return text::narrow64(*value);
}

// The prefix before an ordinal scale word times that scale. When the prefix
// holds a larger scale word (*one million two hundred thousandth*), only the
// words after the last such word are scaled and the rest is added.
std::optional<std::int64_t> scaledValue(const std::vector<std::string_view>& words, std::int64_t scale) {
  const std::size_t prefixEnd = words.size() - 1;
  std::size_t split = 0;  // one past the last larger scale word
  for (std::size_t i = 0; i < prefixEnd; ++i) {
    const auto value = cardinal::scale_value(words[i]);
    if (value && *value > scale) split = i + 1;
  }
  if (split == 0) {
    const auto p = readPrefix(words, 0, prefixEnd);
    if (!p) return std::nullopt;
    return text::checkedMul64(*p, scale);
  }
  const auto head = readPrefix(words, 0, split);
  if (!head) return std::nullopt;
  std::int64_t factor = 1;  // a scale with nothing before it counts once
  if (split < prefixEnd) {
    const auto tail = readPrefix(words, split, prefixEnd);
    if (!tail) return std::nullopt;
    factor = *tail;
  }
  const auto scaled = text::checkedMul64(factor, scale);
  if (!scaled) return std::nullopt;
  return text::checkedAdd64(*head, *scaled);
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string lower = text::toLower(input);
  const auto words = text::splitWhiteSpace(lower);
  if (words.empty()) return std::nullopt;
  const std::string_view last = words.back();
  std::optional<std::int64_t> m = lookup(ordinalOnes(), last);
  bool isScale = false;
  if (!m) m = lookup(ordinalTens(), last);
  if (!m) {
    m = lookup(ordinalScales(), last);
    isScale = m.has_value();
  }
  if (!m) return std::nullopt;
  std::optional<std::int64_t> n = m;
  if (words.size() > 1) {
    if (isScale) {
      n = scaledValue(words, *m);
    } else {
      const auto p = readPrefix(words, 0, words.size() - 1);
      n = p ? text::checkedAdd64(*p, *m) : std::nullopt;
    }
  }
  if (!n) return std::nullopt;
  const std::int64_t lastTwo = *n % 100;
  const std::int64_t lastOne = *n % 10;
  const char* suffix = "th";
  if (lastTwo != 11 && lastTwo != 12 && lastTwo != 13) {
    if (lastOne == 1) suffix = "st";
    if (lastOne == 2) suffix = "nd";
    if (lastOne == 3) suffix = "rd";
  }
  return text::toDecimal(*n) + suffix;
}

}  // namespace textnorm::itn::en::ordinal
