// Written-to-spoken and back: the number speller against the spoken-number
// readers, which were written independently.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/itn/en/ordinal.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/ordinal.h"

namespace textnorm {
namespace {

std::string suffixOf(std::int64_t n) {
  if (n % 100 >= 11 && n % 100 <= 13) return "th";
  switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

TEST(RoundTrip, SpelledNumbersReadBack) {
  int differences = 0;
  const auto check = [&](std::int64_t n) {
    const std::string digits = text::toDecimal(n);
    const std::string words = tn::en::number_to_words(n);
    if (n != 0 && itn::en::cardinal::parse_with_reading(words, itn::en::cardinal::words_to_number) != digits &&
        ++differences < 10) {
      ADD_FAILURE() << n << ": " << words;
    }
    if (n >= 0) {
      const auto withAnd = tn::en::number_to_words_and(static_cast<text::UInt128>(n));
      const auto back = withAnd ? itn::en::cardinal::words_to_number(*withAnd) : std::nullopt;
      if ((!back || text::toDecimal(*back) != digits) && ++differences < 10) ADD_FAILURE() << n << ": and";
    }
    if (n >= 1) {
      const std::string ordinal = tn::en::ordinal::number_to_ordinal_words(n);
      if (itn::en::ordinal::parse(ordinal) != digits + suffixOf(n) && ++differences < 10) {
        ADD_FAILURE() << n << ": " << ordinal << " -> " << itn::en::ordinal::parse(ordinal).value_or("none");
      }
    }
  };
  for (std::int64_t n = -100000; n <= 1000000; ++n) check(n);
  std::mt19937_64 random(29);
  std::uniform_int_distribution<std::int64_t> below12(1, 999999999999);
  for (int i = 0; i < 20000; ++i) check(below12(random));
  std::uniform_int_distribution<std::int64_t> wide(-999999999999999999, 999999999999999999);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t n = wide(random);
    const std::string words = tn::en::number_to_words(n);
    if (n != 0 && itn::en::cardinal::parse_with_reading(words, itn::en::cardinal::words_to_number) !=
                      text::toDecimal(n) && ++differences < 10) {
      ADD_FAILURE() << n << ": " << words;
    }
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace textnorm
