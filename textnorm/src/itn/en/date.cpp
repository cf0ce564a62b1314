#include "textnorm/src/itn/en/date.h"

#include <vector>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/itn/en/ordinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::date {

namespace {

using Words = std::vector<std::string_view>;

std::optional<std::int64_t> number(std::string_view words) {
  const auto value = cardinal::words_to_number(words);
  if (!value) return std::nullopt;
  return text::narrow64(*value);
}

template <std::size_t N>
std::optional<std::int64_t> find(const std::pair<std::string_view, std::int64_t> (&table)[N], std::string_view word) {
  for (const auto& [key, value] : table) {
    if (word == key) return value;
  }
  return std::nullopt;
}

constexpr std::pair<std::string_view, std::int64_t> kDecades[] = {
    {"twenties", 20}, {"thirties", 30}, {"forties", 40}, {"fifties", 50},
    {"sixties", 60},  {"seventies", 70}, {"eighties", 80}, {"nineties", 90}};

constexpr std::pair<std::string_view, std::int64_t> kDecadeCenturies[] = {
    {"ten", 10},       {"eleven", 11},    {"twelve", 12},   {"thirteen", 13},
    {"fourteen", 14},  {"fifteen", 15},   {"sixteen", 16},  {"seventeen", 17},
    {"eighteen", 18},  {"nineteen", 19},  {"twenty", 20},   {"twenty one", 21}};

constexpr std::pair<std::string_view, std::int64_t> kYearCenturies[] = {
    {"eleven", 1100},   {"twelve", 1200},   {"thirteen", 1300}, {"fourteen", 1400}, {"fifteen", 1500},
    {"sixteen", 1600},  {"seventeen", 1700}, {"eighteen", 1800}, {"nineteen", 1900}, {"twenty", 2000}};

bool isTeen(std::string_view word) {
  static constexpr std::string_view kTeens[] = {"eleven",  "twelve",    "thirteen", "fourteen", "fifteen",
                                                "sixteen", "seventeen", "eighteen", "nineteen"};
  for (std::string_view teen : kTeens) {
    if (word == teen) return true;
  }
  return false;
}

bool isYearSecond(std::string_view word) {
  static constexpr std::string_view kTens[] = {"twenty", "thirty",  "forty",  "fifty",
                                               "sixty",  "seventy", "eighty", "ninety"};
  if (word == "ten" || isTeen(word)) return true;
  for (std::string_view tens : kTens) {
    if (word == tens) return true;
  }
  return false;
}

std::optional<std::int64_t> plus(std::optional<std::int64_t> value, std::int64_t base) {
  if (!value) return std::nullopt;
  return text::checkedAdd64(*value, base);
}

std::optional<std::string> quarter(std::string_view l) {
  static constexpr std::pair<std::string_view, std::string_view> kQuarters[] = {
      {"first quarter of ", "Q1"}, {"second quarter of ", "Q2"}, {"third quarter of ", "Q3"},
      {"fourth quarter of ", "Q4"}};
  if (l.size() < 17) return std::nullopt;
  for (const auto& [prefix, written] : kQuarters) {
    if (!text::startsWith(l, prefix)) continue;
    const auto year = parse_year_number(l.substr(prefix.size()));
    if (year) return text::concat({written, " ", text::toDecimal(*year)});
  }
  return std::nullopt;
}

std::optional<std::string> era(std::string_view l) {
  static constexpr std::pair<std::string_view, std::string_view> kEras[] = {
      {" b c", "BC"}, {" bc", "BC"}, {" a d", "AD"}, {" ad", "AD"}};
  for (const auto& [suffix, written] : kEras) {
    if (!text::endsWith(l, suffix)) continue;
    const std::string_view p = l.substr(0, l.size() - suffix.size());
    const Words v = text::splitWhiteSpace(p);
    std::optional<std::int64_t> year;
    if (v.size() >= 2) {
      const auto a = number(v[0]);
      const auto b = number(text::joinWords(v, 1));
      if (a && *a >= 1 && *a <= 99 && b && *b >= 0 && *b <= 99) year = *a * 100 + *b;
    }
    if (!year) year = number(p);
    if (year) return text::concat({text::toDecimal(*year), written});
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> decade(std::string_view l) {
  for (const auto& [word, value] : kDecades) {
    if (!text::endsWith(l, word)) continue;
    const std::string_view p = text::trim(l.substr(0, l.size() - word.size()));
    if (p.empty()) return text::concat({text::toDecimal(value), "s"});
    if (const auto century = find(kDecadeCenturies, p)) {
      return text::concat({text::toDecimal(*century), text::toDecimal(value), "s"});
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The first typed word whose lower-case form is `month`, or `month` itself.
std::string monthAsTyped(const Words& typedWords, std::string_view month) {
  for (std::string_view word : typedWords) {
    if (text::toLower(word) == month) return std::string(word);
  }
  return std::string(month);
}

std::optional<std::string> dayOfMonth(std::string_view l, const Words& typedWords) {
  if (!text::startsWith(l, "the ")) return std::nullopt;
  const std::string_view rest = l.substr(4);
  const std::size_t at = rest.find(" of ");
  if (at == std::string_view::npos || rest.find(" of ", at + 1) != std::string_view::npos) return std::nullopt;
  const auto day = parse_day_of_month(rest.substr(0, at));
  if (!day) return std::nullopt;
  const Words m = text::splitWhiteSpace(rest.substr(at + 4));
  if (m.empty() || !find_month(m[0])) return std::nullopt;
  const std::string month = monthAsTyped(typedWords, m[0]);
  if (m.size() == 1) return text::concat({*day, " ", month});
  const auto year = parse_year_number(text::joinWords(m, 1));
  if (!year) return std::nullopt;
  return text::concat({*day, " ", month, " ", text::toDecimal(*year)});
}

std::optional<std::string> monthDayYear(const Words& w, const Words& o) {
  if (w.empty() || !find_month(w[0])) return std::nullopt;
  const std::string_view month = o[0];
  if (w.size() == 1) return std::nullopt;
  for (std::size_t k = 1; k <= 3 && 1 + k <= w.size(); ++k) {
    const auto day = parse_day_of_month(text::joinWords(w, 1, 1 + k));
    if (!day) continue;
    if (1 + k == w.size()) return text::concat({month, " ", *day});
    const auto year = parse_year_number(text::joinWords(w, 1 + k));
    if (year) return text::concat({month, " ", *day, " ", text::toDecimal(*year)});
  }
  const auto n = number(w[1]);
  if (n && *n >= 1 && *n <= 31) {
    if (w.size() == 2) return text::concat({month, " ", text::toDecimal(*n)});
    const auto year = parse_year_number(text::joinWords(w, 2));
    if (!year) return std::nullopt;
    return text::concat({month, " ", text::toDecimal(*n), " ", text::toDecimal(*year)});
  }
  return std::nullopt;
}

std::optional<std::string> plainYear(std::string_view l, const Words& w) {
  const auto written = [&]() -> std::optional<std::string> {
    const auto year = parse_year_number(l);
    if (!year) return std::nullopt;
    return text::toDecimal(*year);
  };
  if (l.size() >= 12 && (text::startsWith(l, "two thousand") || text::startsWith(l, "one thousand"))) {
    return written();
  }
  if (w.size() == 2) {
    if ((isTeen(w[0]) && isYearSecond(w[1])) || (w[0] == "twenty" && (w[1] == "ten" || isTeen(w[1])))) {
      return written();
    }
    return std::nullopt;
  }
  if (w.size() >= 3 && (isTeen(w[0]) || w[0] == "twenty")) return written();
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> find_month(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  for (std::string_view month : kMonths) {
    if (word == month) return month;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_year_number(std::string_view s) {
  const Words words = text::splitWhiteSpace(s);
  if (words.empty()) return std::nullopt;
  if (s.size() >= 12 && text::startsWith(s, "two thousand")) {
    std::string_view r = text::trim(s.substr(12));
    r = text::trim(text::stripLeadingRepeats(r, "and "));
    if (r.empty()) return 2000;
    return plus(number(r), 2000);
  }
  if (s.size() >= 12 && text::startsWith(s, "one thousand")) {
    const std::string_view r = text::trim(s.substr(12));
    if (r.empty()) return 1000;
    return plus(number(r), 1000);
  }
  if (words.size() >= 2) {
    if (const auto century = find(kYearCenturies, words[0])) {
      const std::string r = text::joinWords(words, 1);
      const std::string_view rv = r;
      if (rv.size() >= 3 && text::startsWith(rv, "oh ")) return plus(number(rv.substr(3)), *century);
      if (rv.size() >= 2 && text::startsWith(rv, "o ")) return plus(number(rv.substr(2)), *century);
      const auto value = number(rv);
      if (value && *value >= 0 && *value < 100) return *century + *value;
    }
  }
  const auto value = number(s);
  if (value && *value >= 100 && *value <= 9999) return value;
  return std::nullopt;
}

std::optional<std::string> parse_day_of_month(std::string_view text) {
  const auto ordinal = ordinal::parse(text);
  if (!ordinal) return std::nullopt;
  std::string digits;
  for (char c : *ordinal) {
    if (text::isAsciiDigit(c)) digits.push_back(c);
  }
  return digits;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  const std::string lowered = text::toLower(t);
  const std::string_view l = lowered;
  const Words w = text::splitWhiteSpace(l);
  const Words o = text::splitWhiteSpace(t);
  if (w.size() != o.size()) return std::nullopt;
  if (auto r = quarter(l)) return r;
  if (auto r = era(l)) return r;
  if (auto r = decade(l)) return r;
  if (auto r = dayOfMonth(l, o)) return r;
  if (w.size() >= 2 && find_month(w[0])) {
    if (const auto year = parse_year_number(text::joinWords(w, 1))) {
      return text::concat({o[0], " ", text::toDecimal(*year)});
    }
  }
  if (auto r = monthDayYear(w, o)) return r;
  return plainYear(l, w);
}

}  // namespace textnorm::itn::en::date
