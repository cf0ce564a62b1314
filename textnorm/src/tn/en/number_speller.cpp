#include "textnorm/src/tn/en/number_speller.h"

#include <vector>

namespace textnorm::tn::en {

namespace {

constexpr std::string_view kSmall[] = {"zero",    "one",     "two",       "three",    "four",
                                       "five",    "six",     "seven",     "eight",    "nine",
                                       "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::string_view kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
  std::uint64_t value;
  std::string_view word;
};
constexpr Scale kScales[] = {{1000000000000000000ULL, "quintillion"},
                             {1000000000000000ULL, "quadrillion"},
                             {1000000000000ULL, "trillion"},
                             {1000000000ULL, "billion"},
                             {1000000ULL, "million"},
                             {1000ULL, "thousand"}};

void appendWord(std::string& out, std::string_view word) {
  if (word.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out.append(word);
}

// The scale groups of `m`, largest first; leaves the remainder below 1000.
// `m` is below kNumberWordsLimit, so each group is below 1000.
void appendScaleGroups(std::string& out, text::UInt128& m) {
  for (const Scale& scale : kScales) {
    if (m < scale.value) continue;
    appendWord(out, chunk_to_words(static_cast<std::uint32_t>(m / scale.value)));
    appendWord(out, scale.word);
    m %= scale.value;
  }
}

}  // namespace

std::string chunk_to_words(std::uint32_t n) {
  if (n > 999) return {};
  std::string out;
  if (n >= 100) {
    appendWord(out, kSmall[n / 100]);
    appendWord(out, "hundred");
  }
  const std::uint32_t r = n % 100;
  if (r >= 1 && r <= 19) {
    appendWord(out, kSmall[r]);
  } else if (r >= 20) {
    appendWord(out, kTens[r / 10]);
    if (r % 10 != 0) appendWord(out, kSmall[r % 10]);
  }
  return out;
}

std::string number_to_words(std::int64_t n) {
  if (n == 0) return "zero";
  std::string out;
  // The magnitude as an unsigned value, so that the most negative one reads.
  text::UInt128 m = n < 0 ? text::UInt128{0} - static_cast<text::UInt128>(static_cast<text::Int128>(n))
                          : static_cast<text::UInt128>(n);
  if (n < 0) out = "minus";
  appendScaleGroups(out, m);
  if (m > 0) appendWord(out, chunk_to_words(static_cast<std::uint32_t>(m)));
  return out;
}

std::optional<std::string> number_to_words_and(text::UInt128 n) {
  if (n >= kNumberWordsLimit) return std::nullopt;
  if (n == 0) return std::string("zero");
  std::string out;
  appendScaleGroups(out, n);
  const auto r = static_cast<std::uint32_t>(n);
  if (r == 0) return out;
  if (r <= 99) {
    appendWord(out, chunk_to_words(r));
  } else if (r % 100 != 0) {
    appendWord(out, kSmall[r / 100]);
    out += " hundred and ";
    out += chunk_to_words(r % 100);
  } else {
    appendWord(out, kSmall[r / 100]);
    out += " hundred";
  }
  return out;
}

std::string spell_digits(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (c >= '0' && c <= '9') appendWord(out, kSmall[c - '0']);
  }
  return out;
}

}  // namespace textnorm::tn::en
