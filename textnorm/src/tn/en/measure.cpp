#include "textnorm/src/tn/en/measure.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::measure {

namespace {

// An optional "+" and digits within 128 bits.
std::optional<text::UInt128> readUnsigned(std::string_view text) {
  if (text::startsWith(text, "+")) text.remove_prefix(1);
  return text::parseDigitsU128(text);
}

// N(v); none from 10^21 up, where no words exist.
std::optional<std::string> n(std::optional<text::UInt128> value) {
  if (!value) return std::nullopt;
  return number_to_words_and(*value);
}

std::optional<std::string> parseDecimalUnits(std::string_view s) {
  std::string_view unit;
  std::string_view number;
  const std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    unit = s.substr(dash + 1);
    number = s.substr(0, dash);
  } else if (s.back() == 'x' || s.back() == 'X') {
    unit = "x";
    number = s.substr(0, s.size() - 1);
  } else {
    return std::nullopt;
  }
  if (unit.empty() || !std::all_of(unit.begin(), unit.end(), text::isAsciiLetter)) return std::nullopt;
  const std::size_t point = number.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const std::string_view fraction = number.substr(point + 1);
  const std::string integer = text::without(number.substr(0, point), ',');
  if (!text::isAllDigits(fraction) || !text::isAllDigits(integer)) return std::nullopt;
  const auto words = n(readUnsigned(integer));
  if (!words) return std::nullopt;
  return text::concat({*words, " point ", spell_digits(fraction), " ", unit});
}

std::optional<std::string> parseDimension(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kDimensions[] = {
      {"m2", "square meters"},       {"m\xC2\xB2", "square meters"},       {"km2", "square kilometers"},
      {"km\xC2\xB2", "square kilometers"}, {"cm2", "square centimeters"}, {"cm\xC2\xB2", "square centimeters"},
      {"mm2", "square millimeters"}, {"mm\xC2\xB2", "square millimeters"}, {"m3", "cubic meters"},
      {"m\xC2\xB3", "cubic meters"}, {"km3", "cubic kilometers"},         {"km\xC2\xB3", "cubic kilometers"},
      {"ft2", "square feet"}};
  const std::size_t space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view unit = s.substr(space + 1);
  std::string_view words;
  for (const auto& [text, spoken] : kDimensions) {
    if (unit == text) words = spoken;
  }
  if (words.empty()) return std::nullopt;
  const std::string_view sizes = s.substr(0, space);
  const std::size_t x = sizes.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const std::string_view first = sizes.substr(0, x);
  const std::string_view second = sizes.substr(x + 1);
  if (!text::isAllDigits(first) || !text::isAllDigits(second)) return std::nullopt;
  const auto a = n(readUnsigned(first));
  const auto b = n(readUnsigned(second));
  if (!a || !b) return std::nullopt;
  return text::concat({*a, " by ", *b, " ", words});
}

bool isScaleWord(std::string_view word) {
  return word == "thousand" || word == "million" || word == "billion" || word == "trillion";
}

// The position of the last White_Space character of `text`, or npos.
std::size_t lastWhiteSpace(std::string_view text) {
  std::size_t found = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (text::isWhiteSpace(text::decodeAt(text, pos))) found = start;
  }
  return found;
}

std::optional<std::string> readCandidate(std::string_view s, std::string_view key, const UnitInfo& unit) {
  std::string_view a = text::trim(s.substr(0, s.size() - key.size()));
  if (a.empty()) return std::nullopt;
  if (key == "s" && a.size() == 4 && text::isAllDigits(a) && a.back() == '0') return std::nullopt;
  if (const std::size_t space = lastWhiteSpace(a); space != std::string_view::npos) {
    std::size_t after = space;
    text::decodeAt(a, after);
    std::string lowered(a.substr(after));
    for (char& c : lowered) c = text::asciiLower(c);
    const std::string before = text::without(a.substr(0, space), ',');
    if (isScaleWord(lowered) && text::isAllDigits(before)) {
      if (const auto words = n(readUnsigned(before))) return text::concat({*words, " ", lowered, " ", unit.plural});
    }
  }
  bool negative = false;
  if (text::startsWith(a, "-")) {
    negative = true;
    a = text::trim(a.substr(1));
  }
  const std::string d = text::without(a, ',');
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return text::isAsciiDigit(c) || c == '.'; })) {
    return std::nullopt;
  }
  const std::string_view sign = negative ? "minus " : "";
  const std::size_t point = d.find('.');
  if (point == std::string::npos) {
    const auto value = readUnsigned(d);
    const auto words = n(value);
    if (!words) return std::nullopt;
    return text::concat({sign, *words, " ", *value == 1 ? unit.singular : unit.plural});
  }
  const std::string_view i = std::string_view(d).substr(0, point);
  const std::string_view f = std::string_view(d).substr(point + 1);
  if (f.empty() || f.find('.') != std::string_view::npos) return std::nullopt;
  std::int64_t integer = 0;
  if (!i.empty()) {
    const auto value = text::parseDigits64(i);
    if (!value) return std::nullopt;
    integer = *value;
  }
  return text::concat({sign, *number_to_words_and(static_cast<text::UInt128>(integer)), " point ",
                       spell_digits(f), " ", unit.plural});
}

// The table as a list, scanned for every text.
const std::vector<std::pair<std::string_view, const UnitInfo*>>& unitList() {
  static const std::vector<std::pair<std::string_view, const UnitInfo*>> list = [] {
    std::vector<std::pair<std::string_view, const UnitInfo*>> entries;
    for (const auto& [key, info] : UNITS()) entries.emplace_back(key, &info);
    return entries;
  }();
  return list;
}

std::optional<std::string> parseUnitTable(std::string_view s) {
  std::vector<std::pair<std::string_view, const UnitInfo*>> candidates;
  for (const auto& [key, info] : unitList()) {
    if (!text::endsWith(s, key)) continue;
    bool qualifies = s.size() == key.size();
    if (!qualifies) {
      const char before = s[s.size() - key.size() - 1];
      const bool singleLetter = key.size() == 1 && text::isAsciiLetter(key[0]);
      qualifies = before == ' ' || (!singleLetter && text::isAsciiDigit(before));
    }
    if (qualifies) candidates.emplace_back(key, info);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [key, info] : candidates) {
    if (auto result = readCandidate(s, key, *info)) return result;
  }
  return std::nullopt;
}

std::optional<std::string> parsePer(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto it = UNITS().find(text::trim(s.substr(slash + 1)));
  if (it == UNITS().end()) return std::nullopt;
  const std::string_view per = it->second.singular;
  const std::string_view left = text::trim(s.substr(0, slash));
  if (auto reading = parse(left)) return text::concat({*reading, " per ", per});
  const std::string digits = text::without(left, ',');
  if (!text::isAllDigits(digits)) return std::nullopt;
  const auto words = n(readUnsigned(digits));
  if (!words) return std::nullopt;
  return text::concat({*words, " per ", per});
}

}  // namespace

const std::map<std::string_view, UnitInfo>& UNITS() {
  static const std::map<std::string_view, UnitInfo> table{
      {"mm", {"millimeter", "millimeters"}},
      {"cm", {"centimeter", "centimeters"}},
      {"m", {"meter", "meters"}},
      {"km", {"kilometer", "kilometers"}},
      {"in", {"inch", "inches"}},
      {"ft", {"foot", "feet"}},
      {"yd", {"yard", "yards"}},
      {"mi", {"mile", "miles"}},
      {"mg", {"milligram", "milligrams"}},
      {"g", {"gram", "grams"}},
      {"kg", {"kilogram", "kilograms"}},
      {"lb", {"pound", "pounds"}},
      {"lbs", {"pound", "pounds"}},
      {"oz", {"ounce", "ounces"}},
      {"t", {"ton", "tons"}},
      {"ml", {"milliliter", "milliliters"}},
      {"l", {"liter", "liters"}},
      {"L", {"liter", "liters"}},
      {"gal", {"gallon", "gallons"}},
      {"km/h", {"kilometer per hour", "kilometers per hour"}},
      {"kmh", {"kilometer per hour", "kilometers per hour"}},
      {"mph", {"mile per hour", "miles per hour"}},
      {"m/s", {"meter per second", "meters per second"}},
      {"kph", {"kilometer per hour", "kilometers per hour"}},
      {"mbps", {"megabit per second", "megabits per second"}},
      {"gbps", {"gigabit per second", "gigabits per second"}},
      {"kbps", {"kilobit per second", "kilobits per second"}},
      {"s", {"second", "seconds"}},
      {"sec", {"second", "seconds"}},
      {"min", {"minute", "minutes"}},
      {"h", {"hour", "hours"}},
      {"hr", {"hour", "hours"}},
      {"hrs", {"hour", "hours"}},
      {"\xC2\xB0" "C", {"degree Celsius", "degrees Celsius"}},
      {"\xC2\xB0" "F", {"degree Fahrenheit", "degrees Fahrenheit"}},
      {"\xC2\xB0" "K", {"kelvin", "kelvin"}},
      {"C", {"degree Celsius", "degrees Celsius"}},
      {"F", {"degree Fahrenheit", "degrees Fahrenheit"}},
      {"KB", {"kilobyte", "kilobytes"}},
      {"MB", {"megabyte", "megabytes"}},
      {"GB", {"gigabyte", "gigabytes"}},
      {"TB", {"terabyte", "terabytes"}},
      {"sq ft", {"square foot", "square feet"}},
      {"sq m", {"square meter", "square meters"}},
      {"sq km", {"square kilometer", "square kilometers"}},
      {"mm\xC2\xB3", {"cubic millimeter", "cubic millimeters"}},
      {"cm\xC2\xB3", {"cubic centimeter", "cubic centimeters"}},
      {"m\xC2\xB3", {"cubic meter", "cubic meters"}},
      {"km\xC2\xB3", {"cubic kilometer", "cubic kilometers"}},
      {"Hz", {"hertz", "hertz"}},
      {"kHz", {"kilohertz", "kilohertz"}},
      {"MHz", {"megahertz", "megahertz"}},
      {"GHz", {"gigahertz", "gigahertz"}},
      {"psi", {"p s i", "p s i"}},
      {"atm", {"atmosphere", "atmospheres"}},
      {"%", {"percent", "percent"}},
  };
  return table;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  if (auto r = parseDecimalUnits(s)) return r;
  if (auto r = parseDimension(s)) return r;
  if (auto r = parseUnitTable(s)) return r;
  return parsePer(s);
}

}  // namespace textnorm::tn::en::measure
