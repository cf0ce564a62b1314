#include "textnorm/src/tn/en/serial.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::serial {

namespace {

std::optional<std::string_view> symbolWord(char32_t c) {
  switch (c) {
    case '#': return "hash";
    case '$': return "dollar";
    case '%': return "percent";
    case '&': return "and";
    case '*': return "asterisk";
    case '+': return "plus";
    case '=': return "equals";
    case '@': return "at";
    case 0x00A3: return "pound";
    case 0x00A5: return "yen";
    case 0x20A9: return "won";
    case 0x20AC: return "euro";
    default: return std::nullopt;
  }
}

void appendToken(std::string& output, std::string_view token) {
  if (!output.empty() && output.back() != '-' && output.back() != '/') output.push_back(' ');
  output.append(token);
}

std::optional<std::string> digitRun(std::string_view run, bool letters) {
  const auto value = text::parseDigits64(run);
  if (!value) return std::nullopt;
  const bool leadingZero = run.front() == '0';
  if (!letters) return run.size() <= 4 && !leadingZero ? number_to_words(*value) : spell_digits(run);
  if (leadingZero) return spell_digits(run);
  if (run.size() <= 2) return number_to_words(*value);
  if (run.find_first_not_of('0', 1) == std::string_view::npos) return number_to_words(*value);
  return spell_digits(run);
}

}  // namespace

bool render_segment(std::string_view segment, std::string& output) {
  bool letters = false;
  for (char c : segment) letters = letters || text::isAsciiLetter(c);
  std::size_t pos = 0;
  while (pos < segment.size()) {
    const char c = segment[pos];
    if (text::isAsciiLetter(c) || text::isAsciiDigit(c)) {
      const bool digit = text::isAsciiDigit(c);
      const std::size_t start = pos;
      while (pos < segment.size() && (digit ? text::isAsciiDigit(segment[pos]) : text::isAsciiLetter(segment[pos]))) {
        ++pos;
      }
      const std::string_view run = segment.substr(start, pos - start);
      if (!digit) {
        appendToken(output, run);
        continue;
      }
      const auto words = digitRun(run, letters);
      if (!words) return false;
      appendToken(output, *words);
      continue;
    }
    const auto word = symbolWord(text::decodeAt(segment, pos));
    if (!word) return false;
    appendToken(output, *word);
  }
  return true;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  bool digit = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    if (text::isAsciiAlnum(c) || c == '-' || c == '/') {
      digit = digit || text::isAsciiDigit(c);
      ++pos;
      continue;
    }
    if (!symbolWord(text::decodeAt(s, pos))) return std::nullopt;
  }
  if (!digit) return std::nullopt;
  if (s.size() >= 2 && (s.back() == '0' || s.back() == '1' || s.back() == '2')) {
    bool capitals = true;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) capitals = capitals && text::isAsciiUpper(s[i]);
    if (capitals) return std::nullopt;
  }
  if (const std::size_t slash = s.find('/'); slash != std::string_view::npos && slash > 0) {
    const std::string_view digits = s.substr(0, slash);
    if (text::isAllDigits(digits) && s.size() == slash + 2 && text::isAsciiLetter(s[slash + 1])) {
      const auto value = text::parseDigits64(digits);
      if (!value) return std::nullopt;
      return text::concat({number_to_words(*value), " per ", std::string(1, text::asciiUpper(s[slash + 1]))});
    }
  }
  std::string output;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-' && s[i] != '/') continue;
    if (!render_segment(s.substr(start, i - start), output)) return std::nullopt;
    if (i < s.size()) output.push_back(s[i]);
    start = i + 1;
  }
  return output;
}

}  // namespace textnorm::tn::en::serial
