// English: cardinals, ordinals, decimals, dollar amounts, clock times and
// dates, read as the rule-based normalizer reads them.

#include <array>
#include <string>
#include <vector>

#include <fst/compose.h>
#include <fst/rmepsilon.h>

#include "textnorm/grammars/languages.h"
#include "textnorm/grammars/number_builder.h"
#include "textnorm/grammars/tokens.h"

namespace textnorm::grammars {

namespace {

constexpr std::array<const char*, 20> kSmall = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                               "fifty", "sixty", "seventy", "eighty", "ninety"};
constexpr std::array<const char*, 5> kScales = {"", "thousand", "million", "billion", "trillion"};

const std::vector<std::pair<std::string, std::string>> kOrdinalWords = {
    {"one", "first"},        {"two", "second"},       {"three", "third"},      {"four", "fourth"},
    {"five", "fifth"},       {"six", "sixth"},        {"seven", "seventh"},    {"eight", "eighth"},
    {"nine", "ninth"},       {"ten", "tenth"},        {"eleven", "eleventh"},  {"twelve", "twelfth"},
    {"twenty", "twentieth"}, {"thirty", "thirtieth"}, {"forty", "fortieth"},   {"fifty", "fiftieth"},
    {"sixty", "sixtieth"},   {"seventy", "seventieth"}, {"eighty", "eightieth"}, {"ninety", "ninetieth"},
};


std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// 1 to 99.
std::string tensWords(int n) {
  if (n < 20) return kSmall[static_cast<std::size_t>(n)];
  return join(kTens[static_cast<std::size_t>(n / 10)], n % 10 ? kSmall[static_cast<std::size_t>(n % 10)] : "");
}

// 0 to 999; empty for 0.
std::string chunk(int n) {
  std::string out;
  if (n >= 100) out = std::string(kSmall[static_cast<std::size_t>(n / 100)]) + " hundred";
  if (n % 100 != 0) out = join(out, tensWords(n % 100));
  return out;
}

// A hundreds group with "and" before its last part.
std::string chunkWithAnd(int n) {
  if (n < 100) return chunk(n);
  const std::string hundreds = std::string(kSmall[static_cast<std::size_t>(n / 100)]) + " hundred";
  return n % 100 == 0 ? hundreds : hundreds + " and " + chunk(n % 100);
}

std::string ordinalize(const std::string& words) {
  const std::size_t space = words.rfind(' ');
  const std::string head = space == std::string::npos ? "" : words.substr(0, space + 1);
  const std::string last = space == std::string::npos ? words : words.substr(space + 1);
  for (const auto& [cardinal, ordinal] : kOrdinalWords) {
    if (last == cardinal) return head + ordinal;
  }
  return words + "th";
}

std::string cardinalGroup(int p, int v, bool lead) {
  if (v == 0) return "";
  std::string words = chunk(v);
  if (p > 0) words += std::string(" ") + kScales[static_cast<std::size_t>(p)];
  return lead ? words : " " + words;
}

NumberRules cardinalRules(const std::string& separator) {
  NumberRules rules;
  rules.groupDigits = {3, 3, 3, 3, 3};
  rules.groupSeparator = separator;
  rules.group = [](int p, int v, bool lead, int) { return std::vector<GroupReading>{{cardinalGroup(p, v, lead), 0}}; };
  return rules;
}

// Digits, grouped by commas or not.
Fst numberBoth(NumberRules rules) {
  rules.groupSeparator = ",";
  return groupedNumber(rules);
}

TokenClass cardinal() {
  const Fst positive = numberBoth(cardinalRules(""));
  const Fst zero = literal("0", "zero");
  const Fst minus = literal("-", "minus ");
  const Fst negative = concat({&minus, &positive});
  const Fst all = unite({&zero, &positive, &negative});
  return field("cardinal", "integer", all, 0.50f);
}

// An identity on digit strings (commas allowed) followed by the suffix their
// last two digits take: "st" after 1, "nd" after 2, "rd" after 3, but "th"
// after 11, 12 and 13 and every other digit.
Fst ordinalSuffixCheck() {
  Kit k;
  StateId after[2][10];  // after digit d; [1] when the digit before it is 1
  for (auto& row : after) {
    for (StateId& s : row) s = k.state();
  }
  for (int e = 0; e < 10; ++e) k.arc(k.start(), '0' + e, '0' + e, after[0][e]);
  for (int teen = 0; teen < 2; ++teen) {
    for (int d = 0; d < 10; ++d) {
      const StateId from = after[teen][d];
      for (int e = 0; e < 10; ++e) k.arc(from, '0' + e, '0' + e, after[d == 1 ? 1 : 0][e]);
      k.arc(from, ',', ',', from);
      const char* suffix = (teen == 0 && d == 1) ? "st" : (teen == 0 && d == 2) ? "nd" : (teen == 0 && d == 3) ? "rd" : "th";
      k.final(k.read(from, suffix));
    }
  }
  return k.finish();
}

TokenClass ordinal() {
  // State 0: the groups so far read as cardinals; 1: the last word was made
  // ordinal, so only zero groups may follow.
  NumberRules rules = cardinalRules("");
  rules.states = 2;
  rules.accepting = [](int s) { return s == 1; };
  rules.group = [](int p, int v, bool lead, int s) {
    std::vector<GroupReading> out;
    if (v == 0) {
      out.push_back({"", s});
    } else if (s == 0) {
      const std::string words = cardinalGroup(p, v, lead);
      out.push_back({words, 0});
      out.push_back({ordinalize(words), 1});
    }
    return out;
  };
  const Fst number = numberBoth(rules);
  const Fst zero = literal("0", "zeroth");
  Kit words;
  const StateId after = words.state();
  words.splice(unite({&number, &zero}), words.start(), after);
  const StateId done = words.state();
  words.final(done);
  for (const char* suffix : {"st", "nd", "rd", "th"}) words.drop(after, suffix, done);
  Fst checked;
  ::fst::Compose(ordinalSuffixCheck(), words.finish(), &checked);
  ::fst::RmEpsilon(&checked);
  return field("ordinal", "integer", Kit(std::move(checked)).finish(), 0.51f);
}

// Each digit as its word, separated by spaces.
Fst spelledDigits() {
  Kit k;
  const StateId more = k.state();
  k.final(more);
  for (int d = 0; d < 10; ++d) {
    const std::string digit(1, static_cast<char>('0' + d));
    k.path(k.start(), digit, kSmall[static_cast<std::size_t>(d)], more);
    k.path(more, digit, std::string(" ") + kSmall[static_cast<std::size_t>(d)], more);
  }
  return k.finish();
}

TokenClass decimal() {
  const Fst positive = groupedNumber(cardinalRules(""));
  const Fst zero = literal("0", "zero");
  const Fst integer = unite({&positive, &zero});
  const Fst point = literal(".", " point ");
  const Fst barePoint = literal(".", "point ");
  const Fst digits = spelledDigits();
  const Fst withInteger = concat({&integer, &point, &digits});
  const Fst withoutInteger = concat({&barePoint, &digits});
  const Fst unsignedDecimal = unite({&withInteger, &withoutInteger});
  const Fst minus = literal("-", "minus ");
  const Fst negative = concat({&minus, &unsignedDecimal});
  return field("decimal", "value", unite({&unsignedDecimal, &negative}), 0.52f);
}

// Amounts as money reads them: "and" before the last part of the units group.
NumberRules amountRules(const std::string& separator) {
  NumberRules rules = cardinalRules(separator);
  rules.group = [](int p, int v, bool lead, int) {
    std::string words;
    if (p > 0) {
      words = cardinalGroup(p, v, lead);
    } else if (lead) {
      words = chunkWithAnd(v);
    } else if (v >= 100) {
      words = " " + chunkWithAnd(v);
    } else if (v > 0) {
      words = " and " + chunk(v);
    }
    return std::vector<GroupReading>{{words, 0}};
  };
  return rules;
}

TokenClass money() {
  // Whole dollars: "one dollar", "zero dollars", otherwise the amount and "dollars".
  NumberRules rules = amountRules("");
  const auto amountGroup = rules.group;
  rules.group = [amountGroup](int p, int v, bool lead, int s) {
    if (p == 0 && lead && v == 1) return std::vector<GroupReading>{};
    return amountGroup(p, v, lead, s);
  };
  rules.groupSeparator = ",";
  const Fst manyAmounts = groupedNumber(rules);
  const Fst dollarsWord = literal("", " dollars");
  const Fst manyDollars = concat({&manyAmounts, &dollarsWord});
  const Fst oneDollar = literal("1", "one dollar");
  const Fst zeroDollars = literal("0", "");

  // Cents: two digits after the point.
  std::vector<std::pair<std::string, std::string>> centRows;
  for (int c = 0; c < 100; ++c) {
    const std::string digits = std::string(1, static_cast<char>('0' + c / 10)) + static_cast<char>('0' + c % 10);
    centRows.emplace_back("." + digits, c == 0 ? "" : c == 1 ? " one cent" : " " + chunk(c) + " cents");
  }
  const Fst cents = table(centRows);
  std::vector<std::pair<std::string, std::string>> onlyCentRows;
  for (int c = 0; c < 100; ++c) {
    const std::string digits = std::string(1, static_cast<char>('0' + c / 10)) + static_cast<char>('0' + c % 10);
    onlyCentRows.emplace_back("." + digits, c == 0 ? "zero dollars" : c == 1 ? "one cent" : chunk(c) + " cents");
  }
  const Fst onlyCents = table(onlyCentRows);
  const Fst noCents = literal("", "");
  const Fst centsOrNot = unite({&cents, &noCents});
  const Fst dollarSign = literal("$", "");
  const Fst a = concat({&dollarSign, &manyDollars, &centsOrNot});
  const Fst b = concat({&dollarSign, &oneDollar, &centsOrNot});
  const Fst zeroWhole = literal("0", "zero dollars");
  const Fst c = concat({&dollarSign, &zeroWhole});
  const Fst d = concat({&dollarSign, &zeroDollars, &onlyCents});
  return field("money", "value", unite({&a, &b, &c, &d}), 0.53f);
}

TokenClass time() {
  std::vector<std::pair<std::string, std::string>> plainRows;
  std::vector<std::pair<std::string, std::string>> markedRows;
  for (int h = 0; h <= 23; ++h) {
    std::vector<std::string> hours = {std::to_string(h)};
    if (h < 10) hours.push_back("0" + std::to_string(h));
    const std::string hw = h == 0 ? "zero" : chunk(h);
    for (int m = 0; m <= 59; ++m) {
      const std::string mm = std::string(1, static_cast<char>('0' + m / 10)) + static_cast<char>('0' + m % 10);
      const std::string mw = m == 0 ? "" : chunk(m);
      const std::string minutes = m == 0 ? "" : m <= 9 ? hw + " oh " + mw : hw + " " + mw;
      for (const std::string& hh : hours) {
        plainRows.emplace_back(hh + ":" + mm, m == 0 ? hw + " o'clock" : minutes);
        markedRows.emplace_back(hh + ":" + mm, m == 0 ? hw : minutes);
      }
    }
  }
  Kit marker;
  const StateId spaces = marker.state();
  marker.path(marker.start(), {}, {}, spaces);
  marker.drop(spaces, " ", spaces);
  const StateId done = marker.state();
  marker.final(done);
  for (const char letter : {'a', 'p'}) {
    const std::string spoken = letter == 'a' ? " AM" : " PM";
    for (const char l : {letter, static_cast<char>(letter - 'a' + 'A')}) {
      const StateId afterLetter = marker.write(marker.path(spaces, std::string(1, l), {}), spoken);
      for (const char m : {'m', 'M'}) {
        marker.drop(afterLetter, std::string(1, m), done);
        const StateId dotted = marker.drop(afterLetter, std::string(".") + m, done);
        marker.drop(dotted, ".", done);
      }
    }
  }
  const Fst plain = table(plainRows);
  const Fst marked = table(markedRows);
  const Fst markerFst = marker.finish();
  const Fst withMarker = concat({&marked, &markerFst});
  return field("time", "value", unite({&plain, &withMarker}), 0.54f);
}

// The year as spoken: "twenty twenty", "nineteen oh five", "two thousand one".
std::string yearWords(int y) {
  if (y == 0) return "zero";
  if (y <= 99) return chunk(y);
  if (y <= 999) {
    const int h = y / 100;
    const int r = y % 100;
    if (r == 0) return chunk(h) + " hundred";
    return chunk(h) + (r <= 9 ? " oh " : " ") + chunk(r);
  }
  const int r = y % 100;
  if (r >= 1 && r <= 9 && y > 2000 && y < 2100) return "two thousand " + chunk(r);
  if (r != 0) return chunk(y / 100) + (r >= 10 ? " " : " oh ") + chunk(r);
  if (y % 1000 != 0) return chunk(y / 100) + " hundred";
  return chunk(y / 1000) + " thousand";
}

TokenClass date() {
  static const std::vector<std::pair<std::string, std::string>> kMonthWords = {
      {"jan", "january"},   {"january", "january"},     {"feb", "february"}, {"february", "february"},
      {"mar", "march"},     {"march", "march"},         {"apr", "april"},    {"april", "april"},
      {"may", "may"},       {"jun", "june"},            {"june", "june"},    {"jul", "july"},
      {"july", "july"},     {"aug", "august"},          {"august", "august"}, {"sep", "september"},
      {"sept", "september"}, {"september", "september"}, {"oct", "october"},  {"october", "october"},
      {"nov", "november"},  {"november", "november"},   {"dec", "december"}, {"december", "december"}};
  Kit month;
  const StateId named = month.state();
  month.final(named);
  for (const auto& [word, name] : kMonthWords) {
    const StateId read = month.state();
    month.splice(caseless(word), month.start(), read);
    const StateId written = month.write(read, name);
    month.path(written, {}, {}, named);
    month.drop(written, ".", named);
  }
  static const char* kDayOrdinals[] = {
      "first",        "second",        "third",         "fourth",       "fifth",        "sixth",      "seventh",
      "eighth",       "ninth",         "tenth",         "eleventh",     "twelfth",      "thirteenth", "fourteenth",
      "fifteenth",    "sixteenth",     "seventeenth",   "eighteenth",   "nineteenth",   "twentieth",  "twenty first",
      "twenty second", "twenty third", "twenty fourth", "twenty fifth", "twenty sixth", "twenty seventh",
      "twenty eighth", "twenty ninth", "thirtieth",     "thirty first"};
  std::vector<std::pair<std::string, std::string>> dayRows;
  for (int d = 1; d <= 31; ++d) {
    std::vector<std::string> forms = {std::to_string(d)};
    if (d < 10) forms.push_back("0" + std::to_string(d));
    for (const std::string& form : forms) {
      for (const char* suffix : {"", "st", "nd", "rd", "th"}) {
        dayRows.emplace_back(form + suffix, std::string(" ") + kDayOrdinals[d - 1]);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> yearRows;
  for (int y = 0; y <= 9999; ++y) {
    std::string digits = std::to_string(y);
    digits = std::string(4 - digits.size(), '0') + digits;
    yearRows.emplace_back(digits, yearWords(y));
  }
  const Fst year = table(yearRows);
  Kit spaces;  // one or more spaces, dropped
  const StateId more = spaces.drop(spaces.start(), " ");
  spaces.drop(more, " ", more);
  spaces.final(more);
  const Fst gap = spaces.finish();
  const Fst comma = literal(",", ",");
  const Fst space = literal("", " ");
  const Fst commaYear = concat({&comma, &gap, &space, &year});
  const Fst plainYear = concat({&gap, &space, &year});
  const Fst none = literal("", "");
  const Fst yearPart = unite({&commaYear, &plainYear, &none});
  const Fst monthFst = month.finish();
  const Fst days = table(dayRows);
  return field("date", "value", concat({&monthFst, &gap, &days, &yearPart}), 0.45f);
}

}  // namespace

GrammarSet english() {
  const std::vector<TokenClass> classes = {cardinal(), ordinal(), decimal(), money(), time(), date()};
  return {spacedClassify(classes, sentenceMarks()), verbalizer(), attachMarks(sentenceMarks())};
}

}  // namespace textnorm::grammars
