#include "textnorm/src/tn/en/fraction.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/tn/en/signed_integer.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::fraction {

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool isDenominatorSuffix(std::string_view two) {
  const char a = text::asciiLower(two[0]);
  const char b = text::asciiLower(two[1]);
  return (a == 'n' && b == 'd') || (a == 'r' && b == 'd') || (a == 's' && b == 't') || (a == 't' && b == 'h');
}

}  // namespace

std::optional<std::string> parse_simple(std::string_view input, bool mixed) {
  const std::size_t slash = input.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto num = read_signed_integer(text::trim(input.substr(0, slash)));
  if (!num) return std::nullopt;
  std::string_view d = text::trim(input.substr(slash + 1));
  if (d.size() >= 3 && isDenominatorSuffix(d.substr(d.size() - 2)) && text::isAllDigits(d.substr(0, d.size() - 2))) {
    d.remove_suffix(2);
  }
  const auto den = read_signed_integer(d);
  if (!den) return std::nullopt;
  const std::string numerator = number_to_words(*num);
  if (*den == 1) return text::concat({numerator, " over one"});
  if (mixed && *num == 1 && *den == 2) return std::string("a half");
  if (*den >= 2 && *den <= 4) {
    static constexpr std::string_view kSingular[] = {"half", "third", "quarter"};
    static constexpr std::string_view kPlural[] = {"halves", "thirds", "quarters"};
    const auto index = static_cast<std::size_t>(*den - 2);
    return text::concat({numerator, " ", *num == 1 ? kSingular[index] : kPlural[index]});
  }
  const std::string o = ordinal::number_to_ordinal_words(*den);
  return text::concat({numerator, " ", o, *num == 1 ? "" : "s"});
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.find('/') == std::string_view::npos) return std::nullopt;
  const std::string t = replaceAll(replaceAll(s, " /", "/"), "/ ", "/");
  const std::size_t space = t.find(' ');
  if (space == std::string::npos) return parse_simple(t, false);
  const auto whole = read_signed_integer(text::trim(std::string_view(t).substr(0, space)));
  if (!whole) return std::nullopt;
  const auto fraction = parse_simple(text::trim(std::string_view(t).substr(space + 1)), true);
  if (!fraction) return std::nullopt;
  return text::concat({number_to_words(*whole), " and ", *fraction});
}

}  // namespace textnorm::tn::en::fraction
