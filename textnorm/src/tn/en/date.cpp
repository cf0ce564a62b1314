#include "textnorm/src/tn/en/date.h"

#include <vector>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::date {

namespace {

// An optional "+" and digits within 32 bits.
std::optional<std::uint32_t> readU32(std::string_view text) {
  if (text::startsWith(text, "+")) text.remove_prefix(1);
  const auto value = text::parseDigits64(text);
  if (!value || *value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string w(std::int64_t n) { return number_to_words(n); }

std::size_t countOf(std::string_view text, char c) {
  std::size_t count = 0;
  for (char x : text) count += x == c ? 1 : 0;
  return count;
}

std::optional<std::string> decade(std::string_view s) {
  std::string d(s);
  if (text::endsWith(s, " s")) d = text::concat({s.substr(0, s.size() - 2), "s"});
  if (d.size() <= 1 || d.back() != 's') return std::nullopt;
  std::string_view rest = std::string_view(d).substr(0, d.size() - 1);
  if (text::startsWith(rest, "'")) rest.remove_prefix(1);
  if (!text::isAllDigits(rest)) return std::nullopt;
  const auto value = readU32(rest);
  if (!value) return std::nullopt;
  if (rest.size() == 4 && *value >= 1000 && *value % 10 == 0) {
    const std::string spoken = verbalize_year(*value);
    const auto parts = text::splitWhiteSpace(spoken);
    const auto plural = pluralize_decade_word(parts.back());
    if (!plural) return std::nullopt;
    return text::concat({text::joinWords(parts, 0, parts.size() - 1), parts.size() > 1 ? " " : "", *plural});
  }
  if (rest.size() == 2 && *value % 10 == 0) {
    const auto plural = pluralize_decade_word(w(*value));
    if (!plural) return std::nullopt;
    return std::string(*plural);
  }
  return std::nullopt;
}

std::optional<std::string> quarter(std::string_view s) {
  const std::size_t q = s.find_first_of("Qq");
  if (q == std::string_view::npos) return std::nullopt;
  const auto n = readU32(text::trim(s.substr(0, q)));
  if (!n || *n < 1 || *n > 4) return std::nullopt;
  const std::string_view year = text::trim(s.substr(q + 1));
  if (!text::isAllDigits(year) || (year.size() != 2 && year.size() != 4)) return std::nullopt;
  return text::concat({"the ", ordinal_word(*n), " quarter of ", verbalize_year(*readU32(year))});
}

std::optional<std::string> era(std::string_view s) {
  const std::size_t space = s.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string e;
  for (char c : text::toUpper(text::trim(s.substr(space + 1)))) {
    if (c != '.') e.push_back(c);
  }
  if (e != "AD" && e != "BC") return std::nullopt;
  const std::string_view number = text::trim(s.substr(0, space));
  if (!text::isAllDigits(number)) return std::nullopt;
  const auto year = readU32(number);
  if (!year) return std::nullopt;
  return text::concat({verbalize_year(*year), " ", e});
}

std::optional<std::string> bareYear(std::string_view s) {
  if (s.size() != 4 || !text::isAllDigits(s)) return std::nullopt;
  const auto year = readU32(s);
  if (*year < 1000 || *year > 2099 || *year % 100 == 0) return std::nullopt;
  return verbalize_year(*year);
}

}  // namespace

std::string verbalize_year(std::uint32_t y) {
  if (y == 0) return "zero";
  if (y <= 99) return w(y);
  if (y <= 999) {
    const std::uint32_t h = y / 100;
    const std::uint32_t r = y % 100;
    if (r == 0) return text::concat({w(h), " hundred"});
    if (r <= 9) return text::concat({w(h), " oh ", w(r)});
    return text::concat({w(h), " ", w(r)});
  }
  const std::uint32_t r = y % 100;
  if (r >= 1 && r <= 9 && y > 2000 && y < 2100) return text::concat({"two thousand ", w(r)});
  if (r != 0) return text::concat({w(y / 100), r >= 10 ? " " : " oh ", w(r)});
  if (y % 1000 != 0) return text::concat({w(y / 100), " hundred"});
  return text::concat({w(y / 1000), " thousand"});
}

std::string_view ordinal_word(std::uint32_t n) {
  static constexpr std::string_view kOrdinals[] = {
      "first",          "second",        "third",        "fourth",       "fifth",        "sixth",
      "seventh",        "eighth",        "ninth",        "tenth",        "eleventh",     "twelfth",
      "thirteenth",     "fourteenth",    "fifteenth",    "sixteenth",    "seventeenth",  "eighteenth",
      "nineteenth",     "twentieth",     "twenty first", "twenty second", "twenty third", "twenty fourth",
      "twenty fifth",   "twenty sixth",  "twenty seventh", "twenty eighth", "twenty ninth", "thirtieth",
      "thirty first"};
  if (n < 1 || n > 31) return {};
  return kOrdinals[n - 1];
}

std::optional<std::string_view> month_num_name(std::uint32_t n) {
  static constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  if (n < 1 || n > 12) return std::nullopt;
  return kMonths[n - 1];
}

std::optional<std::string_view> pluralize_decade_word(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kPlurals[] = {
      {"ten", "tens"},         {"twenty", "twenties"}, {"thirty", "thirties"}, {"forty", "forties"},
      {"fifty", "fifties"},    {"sixty", "sixties"},   {"seventy", "seventies"}, {"eighty", "eighties"},
      {"ninety", "nineties"},  {"hundred", "hundreds"}, {"thousand", "thousands"}};
  for (const auto& [singular, plural] : kPlurals) {
    if (word == singular) return plural;
  }
  return std::nullopt;
}

std::optional<std::string_view> parse_month(std::string_view input) {
  static constexpr std::pair<std::string_view, std::uint32_t> kMonthWords[] = {
      {"jan", 1}, {"january", 1}, {"feb", 2},  {"february", 2}, {"mar", 3},  {"march", 3},     {"apr", 4},
      {"april", 4}, {"may", 5},   {"jun", 6},  {"june", 6},     {"jul", 7},  {"july", 7},      {"aug", 8},
      {"august", 8}, {"sep", 9},  {"sept", 9}, {"september", 9}, {"oct", 10}, {"october", 10}, {"nov", 11},
      {"november", 11}, {"dec", 12}, {"december", 12}};
  const std::string lower = text::toLower(text::stripTrailingRepeats(text::trim(input), "."));
  for (const auto& [word, month] : kMonthWords) {
    if (lower == word) return month_num_name(month);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_day(std::string_view input) {
  std::string_view text = text::trim(input);
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) text = text::stripTrailingRepeats(text, suffix);
  if (!text::isAllDigits(text)) return std::nullopt;
  const auto day = readU32(text);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return day;
}

std::optional<std::string> parse_year_field(std::string_view text) {
  if (!text::isAllDigits(text)) return std::nullopt;
  if (text.size() == 2) {
    if (text[0] == '0') return spell_digits(text);
    return w(*readU32(text));
  }
  if (text.size() == 4) return verbalize_year(*readU32(text));
  return std::nullopt;
}

std::string with_year(std::string_view date, const std::optional<std::string>& year, bool comma) {
  if (!year) return std::string(date);
  return text::concat({date, comma ? ", " : " ", *year});
}

std::optional<std::string> parse_word_date(std::string_view input) {
  std::string spaced(input);
  for (char& c : spaced) {
    if (c == ',' || c == '-') c = ' ';
  }
  const auto words = text::splitWhiteSpace(spaced);
  if (words.size() < 2 || words.size() > 3) return std::nullopt;
  std::optional<std::string> year;
  if (words.size() == 3) {
    const std::string_view digits = text::stripTrailingRepeats(words[2], ".");
    if (digits.size() != 4 || !text::isAllDigits(digits)) return std::nullopt;
    year = verbalize_year(*readU32(digits));
  }
  const bool comma = input.find(',') != std::string_view::npos;
  std::string date;
  if (const auto month = parse_month(words[0])) {
    const auto day = parse_day(words[1]);
    if (!day) return std::nullopt;
    date = text::concat({*month, " ", ordinal_word(*day)});
  } else {
    const auto day = parse_day(words[0]);
    const auto second = parse_month(words[1]);
    if (!day || !second) return std::nullopt;
    date = text::concat({"the ", ordinal_word(*day), " of ", *second});
  }
  return with_year(date, year, comma);
}

std::optional<std::string> parse_numeric_date(std::string_view s) {
  char separator = 0;
  for (char candidate : {'/', '-', '.'}) {
    if (countOf(s, candidate) == 2) {
      separator = candidate;
      break;
    }
  }
  if (separator == 0) return std::nullopt;
  const auto parts = text::splitAt(s, std::string_view(&separator, 1));
  const std::string_view f1 = text::trim(parts[0]);
  const std::string_view f2 = text::trim(parts[1]);
  const std::string_view f3 = text::trim(parts[2]);
  if (const auto month = parse_month(f1)) {
    const auto day = parse_day(f2);
    const auto year = parse_year_field(f3);
    if (!day || !year) return std::nullopt;
    return text::concat({*month, " ", ordinal_word(*day), " ", *year});
  }
  if (f1.size() == 4) {
    const auto y = readU32(f1);
    const auto m = readU32(f2);
    const auto d = parse_day(f3);
    if (!y || !m || *m < 1 || *m > 12 || !d) return std::nullopt;
    return text::concat({*month_num_name(*m), " ", ordinal_word(*d), " ", verbalize_year(*y)});
  }
  const auto year = parse_year_field(f3);
  const auto a = readU32(f1);
  const auto b = readU32(f2);
  if (!year || !a || !b) return std::nullopt;
  if (*a >= 13 && *a <= 31 && *b >= 1 && *b <= 12) {
    return text::concat({"the ", ordinal_word(*a), " of ", *month_num_name(*b), " ", *year});
  }
  if (*a >= 1 && *a <= 12 && *b >= 1 && *b <= 31) {
    return text::concat({*month_num_name(*a), " ", ordinal_word(*b), " ", *year});
  }
  return std::nullopt;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (auto r = decade(s)) return r;
  if (s.size() >= 4 && text::startsWith(s, "the ")) {
    if (auto r = parse_word_date(s.substr(4)); r && text::startsWith(*r, "the ")) return r;
  }
  if (auto r = parse_word_date(s)) return r;
  if (auto r = parse_numeric_date(s)) return r;
  if (auto r = quarter(s)) return r;
  if (auto r = era(s)) return r;
  return bareYear(s);
}

}  // namespace textnorm::tn::en::date
