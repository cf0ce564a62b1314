#include "textnorm/src/itn/en/money.h"

#include <vector>

#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::itn::en::money {

namespace {

std::optional<std::int64_t> number64(std::string_view words) {
  const auto value = cardinal::words_to_number(words);
  if (!value) return std::nullopt;
  return text::narrow64(*value);
}

// "$", the dollars, "." and the cents with at least two digits.
std::optional<std::string> dollarsAndCents(std::string_view dollarWords, std::string_view centWords,
                                           bool centsMustBeBelowHundred) {
  const auto dollars = number64(dollarWords);
  const auto cents = number64(centWords);
  if (!dollars || !cents) return std::nullopt;
  if (centsMustBeBelowHundred && (*cents < 1 || *cents > 99)) return std::nullopt;
  return text::concat({"$", text::toDecimal(*dollars), ".", text::toDecimalPadded(*cents, 2)});
}

std::optional<std::string> scaledForeign(std::string_view l) {
  for (std::string_view currency : {"won", "yen", "yuan"}) {
    for (std::string_view scale : {"trillion", "billion", "million"}) {
      const std::string suffix = text::concat({" ", scale, " ", currency});
      if (!text::endsWith(l, suffix)) continue;
      const std::string_view number = text::stripTrailingRepeats(l, suffix);
      if (currency == "yuan") {
        const std::size_t at = number.find(" point ");
        if (at != std::string_view::npos && number.find(" point ", at + 1) == std::string_view::npos) {
          const auto whole = number64(number.substr(0, at));
          const auto digits = parse_decimal_digits(number.substr(at + 7));
          if (!whole || !digits) return std::nullopt;
          return text::concat({text::toDecimal(*whole), ".", *digits, " ", scale, " yuan"});
        }
        const auto whole = number64(number);
        if (!whole) return std::nullopt;
        return text::concat({text::toDecimal(*whole), " ", scale, " yuan"});
      }
      const auto whole = number64(number);
      if (!whole) return std::nullopt;
      return text::concat({currency == "won" ? "\xE2\x82\xA9" : "\xC2\xA5", text::toDecimal(*whole), " ", scale});
    }
  }
  return std::nullopt;
}

std::optional<std::string> scaledDollars(std::string_view t, std::string_view l) {
  for (std::string_view scale : {"trillion", "billion", "million"}) {
    const std::string suffix = text::concat({" ", scale, " dollars"});
    if (!text::endsWith(l, suffix)) continue;
    const std::string_view number = l.substr(0, l.size() - suffix.size());
    // The scale word as typed: it ends the text before " dollars".
    std::string_view typedScale = scale;
    if (t.size() >= 8 + scale.size()) {
      const std::string_view candidate = t.substr(t.size() - 8 - scale.size(), scale.size());
      if (text::equalsIgnoringAsciiCase(candidate, scale)) typedScale = candidate;
    }
    const std::size_t at = number.find(" point ");
    if (at != std::string_view::npos) {
      if (number.find(" point ", at + 1) != std::string_view::npos) return std::nullopt;
      const auto whole = number64(number.substr(0, at));
      const auto digits = parse_decimal_digits(number.substr(at + 7));
      if (!whole || !digits) return std::nullopt;
      return text::concat({"$", text::toDecimal(*whole), ".", *digits, " ", typedScale});
    }
    const auto whole = number64(number);
    if (!whole) return std::nullopt;
    return text::concat({"$", text::toDecimal(*whole), " ", typedScale});
  }
  return std::nullopt;
}

std::optional<std::string> decimalDollars(std::string_view l) {
  if (l.size() >= 8 && text::endsWith(l, " dollars") && l.find(" point ") != std::string_view::npos) {
    const std::string_view rest = text::stripTrailingRepeats(l, " dollars");
    const std::size_t at = rest.find(" point ");
    if (at != std::string_view::npos) {
      const std::string_view integerWords = rest.substr(0, at);
      std::string integerPart;
      if (!integerWords.empty()) {
        const auto whole = number64(integerWords);
        if (!whole) return std::nullopt;
        integerPart = text::toDecimal(*whole);
      }
      const auto digits = parse_decimal_digits(rest.substr(at + 7));
      if (!digits) return std::nullopt;
      return text::concat({"$", integerPart, ".", *digits});
    }
  }
  if (text::startsWith(l, "point ") && text::endsWith(l, " dollars") && l.size() >= 14) {
    const auto digits = parse_decimal_digits(l.substr(6, l.size() - 6 - 8));
    if (!digits) return std::nullopt;
    return text::concat({"$.", *digits});
  }
  return std::nullopt;
}

// Step 5: an amount of dollars "and" cents. Returns true when one of the
// three joiners qualified (whether or not its amount read).
bool dollarsAndCentsWithAnd(std::string_view l, std::optional<std::string>& out) {
  for (std::string_view joiner : {" united states dollars and ", " dollar and ", " dollars and "}) {
    const std::size_t at = l.find(joiner);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = l.substr(at + joiner.size());
    const bool centsWord = (rest.size() >= 6 && text::endsWith(rest, " cents")) ||
                           (rest.size() >= 5 && text::endsWith(rest, " cent"));
    if (!centsWord) continue;
    const std::string_view cents = text::stripTrailingRepeats(text::stripTrailingRepeats(rest, " cents"), " cent");
    out = dollarsAndCents(l.substr(0, at), cents, false);
    return true;
  }
  return false;
}

std::optional<std::string> dollarsThenCents(std::string_view l) {
  const std::size_t at = l.find(" dollars ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = l.substr(at + 9);
  if (rest.size() > 5 && text::endsWith(l, " cents")) {
    return dollarsAndCents(l.substr(0, at), text::stripTrailingRepeats(rest, " cents"), false);
  }
  return dollarsAndCents(l.substr(0, at), rest, true);
}

std::optional<std::string> wholeDollars(std::string_view l) {
  std::string_view number;
  if (l.size() > 6 && text::endsWith(l, " dollar")) {
    number = text::stripTrailingRepeats(l, " dollar");
  } else if (text::endsWith(l, " dollars")) {
    number = text::stripTrailingRepeats(l, " dollars");
  } else {
    return std::nullopt;
  }
  const auto amount = parse_money_number(number);
  if (!amount) return std::nullopt;
  return text::concat({"$", text::toDecimal(*amount)});
}

std::optional<std::string> centsAlone(std::string_view l) {
  if (l == "one cent") return "$0.01";
  if (l.size() > 5 && text::endsWith(l, " cents")) {
    const auto cents = number64(text::stripTrailingRepeats(l, " cents"));
    if (!cents) return std::nullopt;
    return text::concat({"$0.", text::toDecimalPadded(*cents, 2)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_money_number(std::string_view input) {
  const auto words = text::splitWhiteSpace(input);
  if (words.size() >= 2) {
    if (words.back() == "hundred") {
      if (const auto v = number64(text::joinWords(words, 0, words.size() - 1))) {
        if (const auto product = text::checkedMul64(*v, 100)) return product;
      }
    }
    const auto first = cardinal::single_digit_char(words.front());
    if (first && *first != '0') {
      const auto r = number64(text::joinWords(words, 1));
      if (r && *r >= 10 && *r <= 99) return (*first - '0') * 100 + *r;
    }
  }
  return number64(input);
}

std::optional<std::string> parse_decimal_digits(std::string_view input) {
  std::string digits;
  for (std::string_view word : text::splitWhiteSpace(input)) {
    const auto digit = cardinal::single_digit_char(word);
    if (!digit) return std::nullopt;
    digits.push_back(*digit);
  }
  return digits;
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  const std::string lowered = text::toLower(t);
  const std::string_view l = lowered;
  if (l == "one dollars") return std::nullopt;
  if (auto r = scaledForeign(l)) return r;
  if (auto r = scaledDollars(t, l)) return r;
  if (auto r = decimalDollars(l)) return r;
  std::optional<std::string> withAnd;
  if (dollarsAndCentsWithAnd(l, withAnd)) {
    if (withAnd) return withAnd;
  } else if (auto r = dollarsThenCents(l)) {
    return r;
  }
  if (auto r = wholeDollars(l)) return r;
  return centsAlone(l);
}

}  // namespace textnorm::itn::en::money
