#include "textnorm/src/itn/en/decimal.h"

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::decimal {

namespace {

// A whole number written as a signed 64-bit value.
std::optional<std::string> wholeNumber(std::string_view words) {
  const auto value = cardinal::words_to_number(words);
  if (!value) return std::nullopt;
  const auto narrowed = text::narrow64(*value);
  if (!narrowed) return std::nullopt;
  return text::toDecimal(*narrowed);
}

}  // namespace

std::optional<std::string> parse_point_decimal(std::string_view rest) {
  const bool negative = cardinal::take_sign(rest);
  std::string_view integerWords;
  std::string_view fractionWords;
  if (text::startsWith(rest, "point ")) {
    fractionWords = rest.substr(6);
  } else {
    const std::size_t at = rest.find(" point ");
    if (at == std::string_view::npos) return std::nullopt;
    integerWords = rest.substr(0, at);
    fractionWords = rest.substr(at + 7);
  }
  std::string integerPart;
  if (!integerWords.empty()) {
    const auto whole = wholeNumber(integerWords);
    if (!whole) return std::nullopt;
    integerPart = *whole;
  }
  std::string digits;
  for (std::string_view word : text::splitWhiteSpace(fractionWords)) {
    if (const auto digit = cardinal::single_digit_char(word)) {
      digits.push_back(*digit);
      continue;
    }
    const auto value = cardinal::words_to_number(word);
    if (!value) return std::nullopt;
    digits += text::toDecimal(*value);
  }
  if (digits.empty()) return std::nullopt;
  std::string out(negative ? "-" : "");
  out += integerPart;
  out.push_back('.');
  out += digits;
  return out;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  const std::string lower = text::toLower(trimmed);
  std::string_view scale;
  for (std::string_view word : {"trillion", "billion", "million", "thousand"}) {
    if (text::endsWith(lower, word)) {
      scale = word;
      break;
    }
  }
  if (!scale.empty() && trimmed.size() >= scale.size()) {
    const std::string_view number = text::trim(std::string_view(lower).substr(0, lower.size() - scale.size()));
    // The scale word as typed (its letters are ASCII in any case).
    std::string_view typedScale = trimmed.substr(trimmed.size() - scale.size());
    if (!text::equalsIgnoringAsciiCase(typedScale, scale)) typedScale = scale;
    std::optional<std::string> value = number.find(" point ") != std::string_view::npos
                                           ? parse_point_decimal(number)
                                           : wholeNumber(number);
    if (value) {
      std::string out = std::move(*value);
      out.push_back(' ');
      out += typedScale;
      return out;
    }
  }
  return parse_point_decimal(lower);
}

}  // namespace textnorm::itn::en::decimal
