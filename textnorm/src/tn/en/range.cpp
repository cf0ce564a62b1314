#include "textnorm/src/tn/en/range.h"

#include "textnorm/src/tn/en/cardinal.h"
#include "textnorm/src/tn/en/date.h"
#include "textnorm/src/tn/en/measure.h"
#include "textnorm/src/tn/en/money.h"
#include "textnorm/src/tn/en/time.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::range {

namespace {

bool startsWithCurrency(std::string_view text) {
  for (std::string_view sign : {"$", "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xA9", "\xE2\x82\xAC"}) {
    if (text::startsWith(text, sign)) return true;
  }
  return false;
}

// An optional apostrophe, digits, then a lower-case "s".
bool looksLikeDecade(std::string_view text) {
  if (text::startsWith(text, "'")) text.remove_prefix(1);
  return text.size() >= 2 && text.back() == 's' && text::isAllDigits(text.substr(0, text.size() - 1));
}

// Both sides of `separator` at its first place, trimmed; false when it is
// missing or a side is empty.
bool sides(std::string_view s, char separator, std::string_view& left, std::string_view& right) {
  const std::size_t at = s.find(separator);
  if (at == std::string_view::npos) return false;
  left = text::trim(s.substr(0, at));
  right = text::trim(s.substr(at + 1));
  return !left.empty() && !right.empty();
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.size() >= 4 && text::startsWith(s, "mid-")) {
    const auto d = date::parse(s.substr(4));
    if (!d) return std::nullopt;
    return text::concat({"mid ", *d});
  }
  std::string_view left;
  std::string_view right;
  if (sides(s, '+', left, right)) {
    const auto a = cardinal::parse(left);
    const auto b = cardinal::parse(right);
    if (!a || !b) return std::nullopt;
    return text::concat({*a, " plus ", *b});
  }
  if (sides(s, 'x', left, right)) {
    const auto a = cardinal::parse(left);
    const auto b = cardinal::parse(right);
    if (a && b) return text::concat({*a, " x ", *b});
  }
  if (s.find('-') == std::string_view::npos || !sides(s, '-', left, right)) return std::nullopt;
  if (startsWithCurrency(left) && startsWithCurrency(right)) {
    const auto a = money::parse(left);
    const auto b = money::parse(right);
    if (!a || !b) return std::nullopt;
    return text::concat({*a, " to ", *b});
  }
  if (const auto a = time::parse(left)) {
    if (const auto b = time::parse(right)) return text::concat({*a, " to ", *b});
  }
  if (const auto m = measure::parse(right)) {
    const auto a = cardinal::parse(left);
    if (!a) return std::nullopt;
    return text::concat({*a, " to ", *m});
  }
  if (looksLikeDecade(left) && looksLikeDecade(right)) {
    const auto a = date::parse(left);
    const auto b = date::parse(right);
    if (!a || !b) return std::nullopt;
    return text::concat({*a, " to ", *b});
  }
  if (left.size() == 4 && text::isAllDigits(left) && text::isAllDigits(right)) {
    const std::string first = date::verbalize_year(static_cast<std::uint32_t>(*text::parseDigits64(left)));
    if (right.size() == 4) {
      return text::concat({first, " to ", date::verbalize_year(static_cast<std::uint32_t>(*text::parseDigits64(right)))});
    }
    const auto b = cardinal::parse(right);
    if (!b) return std::nullopt;
    return text::concat({first, " to ", *b});
  }
  const auto a = cardinal::parse(left);
  const auto b = cardinal::parse(right);
  if (!a || !b) return std::nullopt;
  return text::concat({*a, " - ", *b});
}

}  // namespace textnorm::tn::en::range
