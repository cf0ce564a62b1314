#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/text/number_text.h"

// The English number speller of written-to-spoken normalization: lower-case
// words separated by single spaces, no hyphens.
namespace textnorm::tn::en {

// 0 to 999; empty for 0 (and for anything above 999, which has no words).
std::string chunk_to_words(std::uint32_t n);
// The plain cardinal reading, "minus " before negative values.
std::string number_to_words(std::int64_t n);
// Values from which number_to_words_and has no words (the scales stop at
// quintillion).
inline constexpr text::UInt128 kNumberWordsLimit = static_cast<text::UInt128>(1000000000000000000ULL) * 1000;
// The cardinal reading with "and" after "hundred" in the last group; none at
// or above kNumberWordsLimit.
std::optional<std::string> number_to_words_and(text::UInt128 n);
// Each ASCII digit of `text` as its word; everything else dropped.
std::string spell_digits(std::string_view text);

}  // namespace textnorm::tn::en
