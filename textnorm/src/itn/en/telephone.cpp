#include "textnorm/src/itn/en/telephone.h"

#include <vector>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::telephone {

namespace {

using Words = std::vector<std::string_view>;
using text::Int128;

template <std::size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view word) {
  for (std::string_view entry : set) {
    if (word == entry) return true;
  }
  return false;
}

std::optional<Int128> value(std::string_view words) { return cardinal::words_to_number(words); }

std::optional<Int128> valueTogether(std::string_view a, std::string_view b) {
  return value(text::concat({a, " ", b}));
}

std::string decimal(Int128 v) { return text::toDecimal(v); }

// "double" before `next`: its digit twice, or else its value twice; false
// when it has neither.
bool appendDoubled(std::string_view next, std::string& digits) {
  if (const auto d = word_to_digit(next)) {
    digits.append(2, *d);
    return true;
  }
  if (const auto v = value(next)) {
    const std::string once = decimal(*v);
    digits += once;
    digits += once;
    return true;
  }
  return false;
}

// A one-letter word other than "o" (spelled *o* is a digit).
std::optional<char> letterWord(std::string_view lowerWord) {
  if (lowerWord.size() == 1 && text::isAsciiLower(lowerWord[0]) && lowerWord[0] != 'o') return lowerWord[0];
  return std::nullopt;
}

bool inVocabulary(std::string_view word) {
  static constexpr std::string_view kVocabulary[] = {
      "zero",     "one",     "two",     "three",    "four",     "five",      "six",      "seven",
      "eight",    "nine",    "oh",      "o",        "double",   "triple",    "ten",      "eleven",
      "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
      "twenty",   "thirty",  "forty",   "fifty",    "sixty",    "seventy",   "eighty",   "ninety"};
  return oneOf(kVocabulary, word);
}

std::optional<std::string> dottedReading(std::string_view r) {
  const auto pieces = text::splitAt(r, " dot ");
  std::string out;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const Words words = text::splitWhiteSpace(pieces[p]);
    if (words.empty()) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool hasNext = i + 1 < words.size();
      if (words[i] == "double" && hasNext && appendDoubled(words[i + 1], digits)) {
        ++i;
        continue;
      }
      if (const auto d = word_to_digit(words[i])) {
        digits.push_back(*d);
        continue;
      }
      if (hasNext) {
        if (const auto v = valueTogether(words[i], words[i + 1])) {
          digits += decimal(*v);
          ++i;
          continue;
        }
      }
      if (const auto v = value(words[i])) digits += decimal(*v);
    }
    if (digits.empty()) return std::nullopt;
    if (p > 0) out.push_back('.');
    out += digits;
  }
  return out;
}

std::optional<std::string> ssnReading(std::string_view typed, std::string_view r) {
  const std::size_t p = r.find("ssn");
  std::string_view rest = text::trim(r.substr(p + 3));
  if (text::startsWith(rest, "is ")) rest.remove_prefix(3);
  const auto digits = parse_digit_sequence_with_double(rest);
  if (!digits || digits->size() < 9) return std::nullopt;
  const std::string grouped =
      text::concat({digits->substr(0, 3), "-", digits->substr(3, 2), "-", digits->substr(5, 4)});
  // The typed word at the first "ssn" of a lower-case copy made character by
  // character, so that the cut never falls inside a character.
  const text::LoweredText lowered = text::lowerWithOrigins(typed);
  std::string word = "ssn";
  const std::size_t at = lowered.lower.find("ssn");
  if (at != std::string::npos) {
    const std::size_t begin = lowered.typedPosition(at);
    const std::size_t end = lowered.typedPosition(at + 3);
    const std::string_view typedWord = typed.substr(begin, end - begin);
    if (text::equalsIgnoringAsciiCase(typedWord, "ssn")) word = std::string(typedWord);
  }
  if (p == 0) return text::concat({word, " is ", grouped});
  return text::concat({text::trim(r.substr(0, p)), " ", word, " is ", grouped});
}

std::optional<std::string> spelledCode(std::string_view typed) {
  const Words typedWords = text::splitWhiteSpace(typed);
  if (typedWords.size() < 2) return std::nullopt;
  std::vector<std::string> lower;
  lower.reserve(typedWords.size());
  bool anyLetter = false;
  bool anyNumber = false;
  bool compact = true;
  for (std::string_view word : typedWords) {
    lower.push_back(text::toLower(word));
    const std::string& w = lower.back();
    const bool letter = letterWord(w).has_value();
    const bool number = word_to_digit(w) || is_teen_word(w) || is_tens_word(w);
    anyLetter = anyLetter || letter;
    anyNumber = anyNumber || number;
    compact = compact && (letter || number);
  }
  if (!anyLetter || !anyNumber) return std::nullopt;
  compact = compact && word_to_digit(lower[0]).has_value();

  std::string out;
  std::string group;
  bool numberMark = false;
  const auto appendSpace = [&] {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  };
  const auto flush = [&] {
    if (group.empty()) return;
    const bool separate = !compact && !numberMark;
    if (separate) appendSpace();
    out += should_uppercase_abbrev(group) ? text::asciiUppercased(group) : group;
    if (separate && group != "x") out.push_back(' ');
    group.clear();
  };
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const std::string& w = lower[i];
    if (const auto letter = letterWord(w)) {
      group.push_back(*letter);
      continue;
    }
    flush();
    if (i + 1 < lower.size()) {
      const std::string& next = lower[i + 1];
      const auto a = value(w);
      const auto b = value(next);
      if (is_tens_word(w) && is_tens_word(next) && a && b) {
        out += decimal(*a / 10 * 1000 + *b);
        numberMark = true;
        ++i;
        continue;
      }
      if (is_teen_word(w) && is_tens_word(next) && a && b) {
        out += decimal(*a * 100 + *b);
        numberMark = true;
        ++i;
        continue;
      }
      if (is_tens_word(w)) {
        const auto together = valueTogether(w, next);
        if (together && *together > a.value_or(0)) {
          out += decimal(*together);
          numberMark = true;
          ++i;
          continue;
        }
      }
    }
    if (const auto d = word_to_digit(w)) {
      out.push_back(*d);
      numberMark = true;
      continue;
    }
    if (const auto v = value(w); v && *v >= 10 && *v <= 99) {
      out += decimal(*v);
      numberMark = true;
      continue;
    }
    appendSpace();
    out += typedWords[i];
    numberMark = false;
  }
  if (!group.empty()) out += should_uppercase_abbrev(group) ? text::asciiUppercased(group) : group;
  if (out.empty() || out == typed) return std::nullopt;
  return out;
}

std::string grouped(const std::string& d) {
  const std::size_t n = d.size();
  if (n <= 3) return d;
  if (n == 7) return text::concat({d.substr(0, 3), "-", d.substr(3)});
  if (n == 10) return text::concat({d.substr(0, 3), "-", d.substr(3, 3), "-", d.substr(6)});
  if (n == 11) return text::concat({d.substr(0, 1), " ", d.substr(1, 3), "-", d.substr(4, 3), "-", d.substr(7)});
  if (n >= 12) {
    return text::concat({d.substr(0, 3), " ", d.substr(3, 4), " ", d.substr(7, n - 4 - 7), " ", d.substr(n - 4)});
  }
  return text::concat({d.substr(0, 3), "-", d.substr(3)});
}

}  // namespace

std::optional<char> word_to_digit(std::string_view word) { return cardinal::single_digit_char(word); }

bool is_teen_word(std::string_view word) {
  static constexpr std::string_view kTeens[] = {"ten",     "eleven",    "twelve",   "thirteen", "fourteen",
                                                "fifteen", "sixteen",   "seventeen", "eighteen", "nineteen"};
  return oneOf(kTeens, word);
}

bool is_tens_word(std::string_view word) {
  static constexpr std::string_view kTens[] = {"twenty", "thirty",  "forty",  "fifty",
                                               "sixty",  "seventy", "eighty", "ninety"};
  return oneOf(kTens, word);
}

bool has_scale_words(std::string_view text) {
  static constexpr std::string_view kScales[] = {"hundred",     "thousand",    "million",    "billion", "trillion",
                                                 "quadrillion", "quintillion", "sextillion", "lakh",    "crore"};
  for (std::string_view word : text::splitWhiteSpace(text)) {
    if (oneOf(kScales, word)) return true;
  }
  return false;
}

bool should_uppercase_abbrev(std::string_view letters) {
  static constexpr std::string_view kAbbreviations[] = {"rx", "rtx", "gtx", "amd", "cpu", "gpu", "usb", "hdmi"};
  return oneOf(kAbbreviations, letters);
}

std::optional<std::string> parse_digit_sequence_with_double(std::string_view text) {
  const Words words = text::splitWhiteSpace(text);
  if (words.empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool hasNext = i + 1 < words.size();
    if (words[i] == "double" && hasNext && appendDoubled(words[i + 1], digits)) {
      ++i;
      continue;
    }
    if (words[i] == "triple" && hasNext) {
      if (const auto d = word_to_digit(words[i + 1])) {
        digits.append(3, *d);
        ++i;
        continue;
      }
    }
    if (const auto d = word_to_digit(words[i])) {
      digits.push_back(*d);
      continue;
    }
    const auto v = value(words[i]);
    if (!v) continue;
    if (hasNext) {
      const auto c = valueTogether(words[i], words[i + 1]);
      if (c && *c != *v) {
        digits += decimal(*c);
        ++i;
        continue;
      }
    }
    digits += decimal(*v);
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

std::optional<std::string> parse_phone_number(std::string_view text) {
  bool plusSeen = false;
  std::string prefix;
  std::string_view remainder = text;
  if (text::startsWith(text, "plus ")) {
    plusSeen = true;
    const std::string_view after = text.substr(5);
    const Words w = text::splitWhiteSpace(after);
    std::optional<std::string> code;
    std::size_t used = 0;
    if (w.size() >= 2 && is_tens_word(w[0])) {
      const auto v = valueTogether(w[0], w[1]);
      if (v && *v >= 10 && *v <= 999) {
        code = decimal(*v);
        used = 2;
      }
    }
    if (!code && !w.empty()) {
      if (const auto d = word_to_digit(w[0])) {
        code = std::string(1, *d);
        used = 1;
        if (w.size() >= 2) {
          if (const auto d2 = word_to_digit(w[1])) {
            code->push_back(*d2);
            used = 2;
          }
        }
      } else if (is_tens_word(w[0])) {
        const auto v = value(w[0]);
        if (v && *v >= 10 && *v <= 99) {
          code = decimal(*v);
          used = 1;
        }
      }
    }
    if (code) {
      prefix = text::concat({"+", *code});
      remainder = used < w.size() ? after.substr(static_cast<std::size_t>(w[used].data() - after.data()))
                                  : std::string_view();
    }
  }
  const auto digits = parse_digit_sequence_with_double(remainder);
  if (!digits) return std::nullopt;
  if (!plusSeen && digits->size() < 3) return std::nullopt;
  const std::string body = grouped(*digits);
  if (prefix.empty()) return body;
  return text::concat({prefix, " ", body});
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view typed = text::trim(input);
  const std::string lowered = text::toLower(typed);
  const std::string_view r = text::trim(lowered);
  if (r.find(',') != std::string_view::npos || r.find(" point ") != std::string_view::npos) return std::nullopt;
  if (r.find(" dot ") != std::string_view::npos) return dottedReading(r);
  if (r.find("ssn") != std::string_view::npos) return ssnReading(typed, r);
  if (auto code = spelledCode(typed)) return code;
  bool vocabulary = false;
  for (std::string_view word : text::splitWhiteSpace(r)) vocabulary = vocabulary || inVocabulary(word);
  if (!vocabulary || has_scale_words(r)) return std::nullopt;
  return parse_phone_number(r);
}

}  // namespace textnorm::itn::en::telephone
