#include "textnorm/src/tn/en/ordinal.h"

#include <unordered_map>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::ordinal {

namespace {

const std::unordered_map<std::string_view, std::string_view>& ordinalWords() {
  static const std::unordered_map<std::string_view, std::string_view> table{
      {"one", "first"},          {"two", "second"},         {"three", "third"},         {"four", "fourth"},
      {"five", "fifth"},         {"six", "sixth"},          {"seven", "seventh"},       {"eight", "eighth"},
      {"nine", "ninth"},         {"ten", "tenth"},          {"eleven", "eleventh"},     {"twelve", "twelfth"},
      {"thirteen", "thirteenth"}, {"fourteen", "fourteenth"}, {"fifteen", "fifteenth"}, {"sixteen", "sixteenth"},
      {"seventeen", "seventeenth"}, {"eighteen", "eighteenth"}, {"nineteen", "nineteenth"}, {"twenty", "twentieth"},
      {"thirty", "thirtieth"},   {"forty", "fortieth"},     {"fifty", "fiftieth"},      {"sixty", "sixtieth"},
      {"seventy", "seventieth"}, {"eighty", "eightieth"},   {"ninety", "ninetieth"},    {"hundred", "hundredth"},
      {"thousand", "thousandth"}, {"million", "millionth"}, {"billion", "billionth"},   {"trillion", "trillionth"}};
  return table;
}

std::string_view expectedSuffix(std::int64_t n) {
  const std::int64_t lastTwo = n % 100;
  if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) return "th";
  switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

}  // namespace

std::string cardinal_to_ordinal(std::string_view words) {
  const auto list = text::splitWhiteSpace(words);
  if (list.empty()) return std::string(words);
  const auto it = ordinalWords().find(list.back());
  if (it == ordinalWords().end()) return text::concat({words, "th"});
  if (list.size() == 1) return std::string(it->second);
  return text::concat({text::joinWords(list, 0, list.size() - 1), " ", it->second});
}

std::string number_to_ordinal_words(std::int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.size() < 2) return std::nullopt;
  const std::string_view suffix = s.substr(s.size() - 2);
  if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
  const std::string_view numberPart = s.substr(0, s.size() - 2);
  const std::string digits = text::without(numberPart, ',');
  if (!text::isAllDigits(digits)) return std::nullopt;
  const auto n = text::parseDigits64(digits);
  if (!n) return std::nullopt;
  if (suffix == expectedSuffix(*n)) return number_to_ordinal_words(*n);
  const std::string cardinal = *n < 100 ? number_to_words(*n) : spell_digits(numberPart);
  return text::concat({cardinal, " ", suffix});
}

}  // namespace textnorm::tn::en::ordinal
