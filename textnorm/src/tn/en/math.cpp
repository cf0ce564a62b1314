#include "textnorm/src/tn/en/math.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/signed_integer.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::math {

namespace {

std::optional<std::string_view> operatorWord(char c) {
  switch (c) {
    case '=': return "equals";
    case '+': return "plus";
    case '-': return "minus";
    case '*': return "times";
    case '/': return "divided by";
    default: return std::nullopt;
  }
}

bool isLetters(std::string_view token) {
  for (char c : token) {
    if (!text::isAsciiLetter(c)) return false;
  }
  return !token.empty();
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.find('=') == std::string_view::npos) return std::nullopt;
  // Every operator stands apart.
  std::string t;
  t.reserve(s.size() * 2);
  for (char c : s) {
    if (operatorWord(c)) {
      t += ' ';
      t += c;
      t += ' ';
    } else {
      t += c;
    }
  }
  std::string out;
  for (std::string_view token : text::splitWhiteSpace(t)) {
    std::string words;
    if (token.size() == 1 && operatorWord(token[0])) {
      words = *operatorWord(token[0]);
    } else if (text::isAllDigits(token)) {
      const auto value = read_signed_integer(token);
      if (!value) return std::nullopt;
      words = number_to_words(*value);
    } else if (isLetters(token)) {
      words = std::string(token);
    } else {
      return std::nullopt;
    }
    if (!out.empty()) out.push_back(' ');
    out += words;
  }
  return out;
}

}  // namespace textnorm::tn::en::math
