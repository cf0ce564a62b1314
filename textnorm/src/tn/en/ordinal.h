#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written ordinals to words (*21st* → *twenty first*) and the ordinal speller.
namespace textnorm::tn::en::ordinal {

// A cardinal reading turned ordinal (*twenty one* → *twenty first*).
std::string cardinal_to_ordinal(std::string_view words);
std::string number_to_ordinal_words(std::int64_t n);
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::ordinal
