#include "textnorm/src/tn/en/money.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::money {

namespace {

struct Currency {
  std::string_view symbol;
  std::string_view majorSingular;
  std::string_view majorPlural;
  std::string_view minorSingular;
  std::string_view minorPlural;
};

constexpr Currency kCurrencies[] = {
    {"US$", "us dollar", "us dollars", "cent", "cents"},
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\xE2\x82\xAC", "euro", "euros", "cent", "cents"},
    {"\xC2\xA3", "pound", "pounds", "penny", "pence"},
    {"\xC2\xA5", "yen", "yen", "sen", "sen"},
    {"\xE2\x82\xA9", "won", "won", "jeon", "jeon"},
};

bool amountCharacters(std::string_view text) {
  for (char c : text) {
    if (!text::isAsciiDigit(c) && c != ',' && c != '.') return false;
  }
  return true;
}

std::optional<std::string_view> ratePeriod(std::string_view period) {
  static constexpr std::pair<std::string_view, std::string_view> kPeriods[] = {
      {"d", "day"}, {"mo", "month"}, {"yr", "year"}, {"wk", "week"}, {"hr", "hour"}, {"sec", "second"}, {"min", "minute"}};
  for (const auto& [written, spoken] : kPeriods) {
    if (period == written) return spoken;
  }
  return std::nullopt;
}

std::optional<std::string> scaled(std::string_view n, std::string_view scale, const Currency& currency) {
  const std::size_t point = n.find('.');
  if (point != std::string_view::npos) {
    const std::string_view integer = n.substr(0, point);
    const std::string fraction = spell_digits(n.substr(point + 1));
    // A point with no digits after it has nothing to read.
    if (!text::isAllDigits(integer) || fraction.empty()) return std::nullopt;
    const auto value = text::parseDigits64(integer);
    if (!value) return std::nullopt;
    return text::concat({number_to_words(*value), " point ", fraction, " ", scale, " ", currency.majorPlural});
  }
  const auto value = text::parseDigits64(text::without(n, ','));
  if (!value) return std::nullopt;
  return text::concat({number_to_words(*value), " ", scale, " ", currency.majorPlural});
}

std::optional<std::string> plain(std::string_view a, const Currency& currency) {
  if (!amountCharacters(a)) return std::nullopt;
  const std::size_t point = a.find('.');
  if (point == std::string_view::npos) {
    const auto value = text::parseDigits64(text::without(a, ','));
    if (!value) return std::nullopt;
    return text::concat({amount_words(*value), " ", *value == 1 ? currency.majorSingular : currency.majorPlural});
  }
  const std::string d = text::without(a.substr(0, point), ',');
  const std::string_view f = a.substr(point + 1);
  const std::size_t lastSignificant = f.find_last_not_of('0');
  const std::size_t k = lastSignificant == std::string_view::npos ? 0 : lastSignificant + 1;
  if (k >= 3) {
    if (d.empty()) return text::concat({"point ", spell_digits(f), " ", currency.majorPlural});
    const auto units = text::parseDigits64(d);
    if (!units) return std::nullopt;
    return text::concat({amount_words(*units), " point ", spell_digits(f), " ", currency.majorPlural});
  }
  std::int64_t units = 0;
  if (!d.empty()) {
    const auto value = text::parseDigits64(d);
    if (!value) return std::nullopt;
    units = *value;
  }
  const std::string_view significant = f.substr(0, k);
  std::int64_t hundredths = 0;
  if (significant.size() == 1) {
    if (!text::isAsciiDigit(significant[0])) return std::nullopt;
    hundredths = 10 * (significant[0] - '0');
  } else if (significant.size() == 2) {
    const auto value = text::parseDigits64(significant);
    if (!value) return std::nullopt;
    hundredths = *value;
  }
  if (units == 0 && hundredths == 0) return text::concat({"zero ", currency.majorPlural});
  std::string major;
  if (units == 1) {
    major = text::concat({"one ", currency.majorSingular});
  } else if (units != 0) {
    major = text::concat({amount_words(units), " ", currency.majorPlural});
  }
  std::string minor;
  if (hundredths == 1) {
    minor = text::concat({"one ", currency.minorSingular});
  } else if (hundredths != 0) {
    minor = text::concat({amount_words(hundredths), " ", currency.minorPlural});
  }
  if (major.empty()) return minor;
  if (minor.empty()) return major;
  return text::concat({major, " ", minor});
}

}  // namespace

std::string amount_words(std::int64_t n) {
  if (n <= 0) return number_to_words(n);
  if (n < 1000) return *number_to_words_and(static_cast<text::UInt128>(n));
  const std::int64_t r = n % 1000;
  const std::string h = number_to_words(n - r);
  if (r == 0) return h;
  if (r >= 100) return text::concat({h, " ", *number_to_words_and(static_cast<text::UInt128>(r))});
  return text::concat({h, " and ", number_to_words(r)});
}

std::optional<std::string> parse(std::string_view input) {
  const std::string_view t = text::trim(input);
  if (t.empty()) return std::nullopt;
  if (const std::size_t slash = t.find('/'); slash != std::string_view::npos) {
    if (const auto period = ratePeriod(text::trim(t.substr(slash + 1)))) {
      if (const auto amount = parse(text::trim(t.substr(0, slash)))) {
        return text::concat({*amount, " per ", *period});
      }
    }
  }
  const Currency* currency = nullptr;
  for (const Currency& candidate : kCurrencies) {
    if (text::startsWith(t, candidate.symbol)) {
      currency = &candidate;
      break;
    }
  }
  if (currency == nullptr) return std::nullopt;
  const std::string_view a = text::trim(t.substr(currency->symbol.size()));
  if (a.empty()) return std::nullopt;
  for (std::string_view word : {"trillion", "billion", "million", "thousand"}) {
    if (!text::endsWith(a, word)) continue;
    const std::string_view n = text::trimEnd(a.substr(0, a.size() - word.size()));
    if (!n.empty() && amountCharacters(n)) return scaled(n, word, *currency);
  }
  static constexpr std::pair<char, std::string_view> kLetters[] = {
      {'b', "billion"}, {'k', "thousand"}, {'m', "million"}, {'t', "trillion"}};
  for (const auto& [letter, word] : kLetters) {
    if (text::asciiLower(a.back()) != letter) continue;
    const std::string_view n = text::trimEnd(a.substr(0, a.size() - 1));
    if (!n.empty() && amountCharacters(n)) return scaled(n, word, *currency);
  }
  return plain(a, *currency);
}

}  // namespace textnorm::tn::en::money
