#include "textnorm/src/tn/en/telephone.h"

#include <algorithm>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::telephone {

namespace {

bool isGroupSeparator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

std::optional<std::string> vanity(std::string_view s) {
  const auto parts = text::splitAt(s, "-");
  if (parts.size() < 3) return std::nullopt;
  if (std::any_of(s.begin(), s.end(), text::isAsciiLower)) return std::nullopt;
  bool anyDigits = false;
  bool anyLetters = false;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (text::isAllDigits(part)) {
      const auto value = text::parseDigits64(part);
      if (!value) return std::nullopt;
      out += number_to_words(*value);
      if (!last) out += ", ";
      anyDigits = true;
    } else if (!part.empty() && std::all_of(part.begin(), part.end(), text::isAsciiLetter)) {
      out += part;
      if (!last) out += ' ';
      anyLetters = true;
    } else {
      return std::nullopt;
    }
  }
  if (!anyDigits || !anyLetters) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
  std::vector<std::string> groups;
  std::string current;
  for (char c : text) {
    if (text::isAsciiDigit(c)) {
      current.push_back(c);
    } else if (isGroupSeparator(c) && !current.empty()) {
      groups.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  if (s.find('-') != std::string_view::npos) {
    if (auto reading = vanity(s)) return reading;
  }
  std::size_t digits = 0;
  bool separator = false;
  for (char c : s) {
    if (text::isAsciiDigit(c)) {
      ++digits;
    } else if (isGroupSeparator(c)) {
      separator = true;
    } else if (c != '+') {
      return std::nullopt;
    }
  }
  if (digits < 7 || !separator) return std::nullopt;
  std::vector<std::string> items;
  if (s.front() == '+') {
    const auto groups = split_phone_groups(text::trim(s.substr(1)));
    for (std::size_t i = 0; i < groups.size(); ++i) {
      items.push_back(i == 0 ? text::concat({"plus ", spell_digit_group(groups[i])}) : spell_digit_group(groups[i]));
    }
  } else {
    for (const std::string& group : split_phone_groups(s)) items.push_back(spell_digit_group(group));
  }
  if (items.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace textnorm::tn::en::telephone
