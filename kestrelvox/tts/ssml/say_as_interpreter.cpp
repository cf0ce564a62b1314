#include "kestrelvox/tts/ssml/say_as_interpreter.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/ssml/ssml_text.h"

namespace kestrelvox::SayAsInterpreter {
namespace {

using ssml_text::firstCodePoint;

const icu::RuleBasedNumberFormat& spellOutFormatter() {
  static const icu::RuleBasedNumberFormat* formatter = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* made = new icu::RuleBasedNumberFormat(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) throw std::runtime_error("cannot create the spell-out number formatter");
    return made;
  }();
  return *formatter;
}

const icu::RegexPattern& digitPattern() {
  static const icu::RegexPattern* pattern = ssml_text::compile(u"\\d+", 0);
  return *pattern;
}

constexpr std::array<const char*, 10> digitWords{"zero", "one", "two",   "three", "four",
                                                 "five", "six", "seven", "eight", "nine"};

constexpr std::array<const char*, 13> monthNames{"",     "January", "February",  "March",   "April",
                                                 "May",  "June",    "July",      "August",  "September",
                                                 "October", "November", "December"};

constexpr std::array<const char*, 20> ordinalWords{
    "",          "first",     "second",     "third",      "fourth",    "fifth",   "sixth",
    "seventh",   "eighth",    "ninth",      "tenth",      "eleventh",  "twelfth", "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

bool isNumberCharacter(std::string_view cluster) {
  const auto scalar = firstCodePoint(cluster);
  return scalar && u_getIntPropertyValue(static_cast<UChar32>(*scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The characters of `text` that are number characters (or also "-").
std::string keepNumberCharacters(std::string_view text, bool keepHyphen) {
  std::string kept;
  for (const std::string& cluster : graphemeClusters(text)) {
    if (isNumberCharacter(cluster) || (keepHyphen && cluster == "-")) kept += cluster;
  }
  return kept;
}

bool endsWith(std::string_view words, std::string_view ending) {
  return words.size() >= ending.size() && words.substr(words.size() - ending.size()) == ending;
}

std::string decimal(std::int64_t number) { return std::to_string(number); }

std::string joined(const std::vector<std::string>& pieces) {
  std::string result;
  for (const std::string& piece : pieces) {
    if (!result.empty()) result += ' ';
    result += piece;
  }
  return result;
}

std::optional<std::string> monthName(std::int64_t month) {
  if (month < 1 || month > 12) return std::nullopt;
  return std::string(monthNames[static_cast<std::size_t>(month)]);
}

// The integer of the first run of decimal digits (\d, any script) that runs
// straight into `mark`; 0 when there is none or it does not read. One pass:
// a run that does not end at the mark cannot match from inside either.
std::int64_t numberBefore(std::string_view text, char mark) {
  std::size_t index = 0;
  std::size_t runStart = std::string_view::npos;
  while (index < text.size()) {
    std::size_t next = index;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, text.size(), c);
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      if (runStart == std::string_view::npos) runStart = index;
    } else {
      if (runStart != std::string_view::npos && c == mark) {
        return readInteger(text.substr(runStart, index - runStart)).value_or(0);
      }
      runStart = std::string_view::npos;
    }
    index = next;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> readInteger(std::string_view text) { return parseInt64(text); }

std::optional<std::string> spelledNumber(std::int64_t number) {
  icu::UnicodeString words;
  icu::FieldPosition position;
  spellOutFormatter().format(static_cast<int64_t>(number), words, position);
  if (words.isEmpty()) return std::nullopt;
  std::string result;
  return words.toUTF8String(result);
}

std::string spell(std::int64_t number) { return interpretCardinal(decimal(number)); }

std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format) {
  const std::string kindText = lowercased(interpretAs);
  const std::string_view kind = trimSpacesAndTabs(kindText);
  const std::string_view text = trimSpacesAndTabs(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(text);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(text);
  if (kind == "ordinal") return interpretOrdinal(text);
  if (kind == "year") {
    const auto year = readInteger(keepNumberCharacters(text, false));
    return year ? interpretYear(*year) : std::string(content);
  }
  if (kind == "digits") return interpretDigits(text);
  if (kind == "date") return interpretDate(text, format);
  if (kind == "time") return interpretTime(text);
  if (kind == "telephone") return interpretTelephone(text);
  if (kind == "fraction") return interpretFraction(text);
  return std::string(content);
}

std::string interpretCharacters(std::string_view text) { return joined(graphemeClusters(text)); }

std::string interpretCardinal(std::string_view text) {
  const auto number = readInteger(keepNumberCharacters(text, true));
  if (!number) return std::string(text);
  return spelledNumber(*number).value_or(std::string(text));
}

std::string interpretOrdinal(std::string_view text) {
  const auto number = readInteger(keepNumberCharacters(text, false));
  return number ? ordinalWord(*number) : std::string(text);
}

std::string ordinalWord(std::int64_t number) {
  if (number >= 1 && number <= 19) return ordinalWords[static_cast<std::size_t>(number)];
  const auto words = spelledNumber(number);
  if (!words) return decimal(number) + "th";
  return addOrdinalSuffix(*words, number);
}

std::string addOrdinalSuffix(std::string_view words, std::int64_t number) {
  const auto replaced = [&](std::size_t drop, const char* ending) {
    return std::string(words.substr(0, words.size() - drop)) + ending;
  };
  const std::int64_t lastTwo = number % 100;
  if (lastTwo == 11 && endsWith(words, "eleven")) return replaced(6, "eleventh");
  if (lastTwo == 12 && endsWith(words, "twelve")) return replaced(6, "twelfth");
  if (lastTwo == 13 && endsWith(words, "thirteen")) return replaced(8, "thirteenth");
  switch (number % 10) {
    case 0:
      if (endsWith(words, "y")) return replaced(1, "ieth");
      break;
    case 1:
      if (endsWith(words, "one")) return replaced(3, "first");
      break;
    case 2:
      if (endsWith(words, "two")) return replaced(3, "second");
      break;
    case 3:
      if (endsWith(words, "three")) return replaced(5, "third");
      break;
    case 5:
      if (endsWith(words, "five")) return replaced(4, "fifth");
      break;
    case 8:
      if (endsWith(words, "eight")) return replaced(5, "eighth");
      break;
    case 9:
      if (endsWith(words, "nine")) return replaced(4, "ninth");
      break;
    default: break;
  }
  return std::string(words) + "th";
}

std::string interpretYear(std::int64_t year) {
  if (year < 1000 || year > 9999) return spell(year);
  const std::int64_t hundreds = year / 100;
  const std::int64_t rest = year % 100;
  if (rest == 0) return year == 2000 ? "two thousand" : spell(hundreds) + " hundred";
  if (year >= 2001 && year <= 2009) return "two thousand " + spell(rest);
  if (rest >= 10) return spell(hundreds) + " " + spell(rest);
  return spell(hundreds) + " oh " + spell(rest);
}

std::string interpretDigits(std::string_view text) {
  std::vector<std::string> words;
  for (const std::string& cluster : graphemeClusters(text)) {
    if (cluster.size() == 1 && cluster[0] >= '0' && cluster[0] <= '9') words.emplace_back(digitWords[cluster[0] - '0']);
  }
  return joined(words);
}

std::string interpretTelephone(std::string_view text) { return interpretDigits(keepNumberCharacters(text, false)); }

std::vector<std::int64_t> extractDateComponents(std::string_view text) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(digitPattern().matcher(input, status));
  std::vector<std::int64_t> components;
  if (U_FAILURE(status)) return components;
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::string run;
    matcher->group(status).toUTF8String(run);
    if (const auto value = readInteger(run)) components.push_back(*value);
  }
  return components;
}

std::string interpretDate(std::string_view text, const std::optional<std::string>& format) {
  const std::vector<std::int64_t> components = extractDateComponents(text);
  if (components.empty()) return std::string(text);
  const std::string words = formatDate(components, format ? lowercased(*format) : std::string("mdy"));
  return words.empty() ? std::string(text) : words;
}

std::string formatDate(const std::vector<std::int64_t>& c, std::string_view format) {
  const auto month = [&](std::size_t index) { return monthName(c[index]); };
  if (format == "dmy" || format == "ymd") {
    if (c.size() < 3 || !month(1)) return "";
    return format == "dmy" ? ordinalWord(c[0]) + " " + *month(1) + " " + interpretYear(c[2])
                           : interpretYear(c[0]) + " " + *month(1) + " " + ordinalWord(c[2]);
  }
  if (format == "md") return c.size() >= 2 && month(0) ? *month(0) + " " + ordinalWord(c[1]) : "";
  if (format == "dm") return c.size() >= 2 && month(1) ? ordinalWord(c[0]) + " " + *month(1) : "";
  if (format == "y") return c.empty() ? "" : interpretYear(c[0]);
  if (format == "m") return !c.empty() && month(0) ? *month(0) : "";
  if (format == "d") return c.empty() ? "" : ordinalWord(c[0]);
  // "mdy" and every other format.
  if (c.size() < 3 || !month(0)) return "";
  return *month(0) + " " + ordinalWord(c[1]) + " " + interpretYear(c[2]);
}

std::string interpretTime(std::string_view text) {
  if (text.find('\'') != std::string_view::npos || text.find('"') != std::string_view::npos) {
    return interpretDuration(text);
  }
  if (text.find(':') != std::string_view::npos) return interpretClockTime(text);
  return std::string(text);
}

std::string interpretClockTime(std::string_view text) {
  std::vector<std::int64_t> numbers;
  for (const std::string_view piece : ssml_text::splitDroppingEmpty(text, ':')) {
    if (const auto value = readInteger(trimSpacesAndTabs(piece))) numbers.push_back(*value);
  }
  if (numbers.size() < 2) return std::string(text);
  const std::int64_t hour = numbers[0];
  const std::int64_t minute = numbers[1];
  if (minute == 0) return spell(hour) + " o'clock";
  return spell(hour) + (minute >= 1 && minute <= 9 ? " oh " : " ") + spell(minute);
}

std::string interpretDuration(std::string_view text) {
  const std::int64_t minutes = numberBefore(text, '\'');
  const std::int64_t seconds = numberBefore(text, '"');
  std::vector<std::string> pieces;
  if (minutes >= 1) pieces.push_back(spell(minutes) + (minutes == 1 ? " minute" : " minutes"));
  if (seconds >= 1) pieces.push_back(spell(seconds) + (seconds == 1 ? " second" : " seconds"));
  return pieces.empty() ? std::string(text) : joined(pieces);
}

std::string interpretFraction(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  const std::vector<std::string_view> pieces = ssml_text::splitDroppingEmpty(spaced, ' ');
  if (pieces.size() == 2) {
    const auto whole = readInteger(pieces[0]);
    if (whole) {
      if (const auto fraction = parseFractionPart(pieces[1])) return spell(*whole) + " and " + *fraction;
    }
  }
  return parseFractionPart(text).value_or(std::string(text));
}

std::optional<std::string> parseFractionPart(std::string_view part) {
  const std::vector<std::string_view> pieces = ssml_text::splitDroppingEmpty(part, '/');
  if (pieces.size() != 2) return std::nullopt;
  const auto numerator = readInteger(trimSpacesAndTabs(pieces[0]));
  const auto denominator = readInteger(trimSpacesAndTabs(pieces[1]));
  if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
  return spellFraction(*numerator, *denominator);
}

std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 2) return numerator == 1 ? "one half" : spell(numerator) + " halves";
  if (denominator == 4) return numerator == 1 ? "one quarter" : spell(numerator) + " quarters";
  return spell(numerator) + " " + ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

}  // namespace kestrelvox::SayAsInterpreter
