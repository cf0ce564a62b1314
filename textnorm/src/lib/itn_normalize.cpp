#include "textnorm/src/lib/itn_normalize.h"

#include "textnorm/src/custom_rules/custom_rules.h"
#include "textnorm/src/itn/en/cardinal.h"
#include "textnorm/src/itn/en/date.h"
#include "textnorm/src/itn/en/decimal.h"
#include "textnorm/src/itn/en/electronic.h"
#include "textnorm/src/itn/en/measure.h"
#include "textnorm/src/itn/en/money.h"
#include "textnorm/src/itn/en/ordinal.h"
#include "textnorm/src/itn/en/punctuation.h"
#include "textnorm/src/itn/en/telephone.h"
#include "textnorm/src/itn/en/time.h"
#include "textnorm/src/itn/en/whitelist.h"
#include "textnorm/src/itn/en/word.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm {

namespace {

using Tagger = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> cardinalTagger(std::string_view text) {
  return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number);
}

std::optional<std::string> aviationCardinalTagger(std::string_view text) {
  return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number_aviation);
}

constexpr Tagger whitelistTagger = itn::en::whitelist::parse;
constexpr Tagger punctuationTagger = itn::en::punctuation::parse;
constexpr Tagger wordTagger = itn::en::word::parse;
constexpr Tagger timeTagger = itn::en::time::parse;
constexpr Tagger dateTagger = itn::en::date::parse;
constexpr Tagger moneyTagger = itn::en::money::parse;
constexpr Tagger measureTagger = itn::en::measure::parse;
constexpr Tagger decimalTagger = itn::en::decimal::parse;
constexpr Tagger telephoneTagger = itn::en::telephone::parse;
constexpr Tagger electronicTagger = itn::en::electronic::parse;
constexpr Tagger ordinalTagger = itn::en::ordinal::parse;

// The order decides every overlap: custom rules override everything, word
// readings come before number readings, the cardinal reading comes last.
constexpr Tagger kExpressionCascade[] = {
    custom_rules::parse, whitelistTagger, punctuationTagger, wordTagger,      timeTagger,
    dateTagger,          moneyTagger,     measureTagger,     decimalTagger,   telephoneTagger,
    electronicTagger,    ordinalTagger,   cardinalTagger,
};

}  // namespace

std::string normalize_inner(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  for (Tagger tagger : kExpressionCascade) {
    if (auto result = tagger(trimmed)) return std::move(*result);
  }
  return std::string(trimmed);
}

std::optional<SpanResult> itn_parse_span(std::string_view span, std::size_t words, bool aviation,
                                         bool protectSecond) {
  const auto tryTagger = [&](Tagger tagger, std::uint8_t priority) -> std::optional<SpanResult> {
    if (auto result = tagger(span)) return SpanResult{std::move(*result), priority};
    return std::nullopt;
  };
  if (auto r = tryTagger(custom_rules::parse, 110)) return r;
  if (auto r = tryTagger(whitelistTagger, 100)) return r;
  if (auto r = tryTagger(punctuationTagger, 98)) return r;
  if (auto r = tryTagger(moneyTagger, 95)) return r;
  if (auto r = tryTagger(measureTagger, 90)) return r;
  if (aviation) {
    if (auto r = tryTagger(aviationCardinalTagger, 89)) return r;
  }
  if (auto r = tryTagger(dateTagger, 88)) return r;
  if (auto r = tryTagger(timeTagger, 85)) return r;
  if (auto r = tryTagger(electronicTagger, 82)) return r;
  if (auto r = tryTagger(decimalTagger, 80)) return r;
  const bool skipOrdinal = protectSecond && words == 1 && text::equalsIgnoringAsciiCase(text::trim(span), "second");
  if (!skipOrdinal) {
    if (auto r = tryTagger(ordinalTagger, 75)) return r;
  }
  if (!aviation && words <= 4) {
    if (auto r = tryTagger(cardinalTagger, 70)) return r;
  }
  return std::nullopt;
}

std::string normalize_sentence_inner(std::string_view input, std::size_t max_span_tokens, bool aviation,
                                     bool protect_second) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return {};
  const SpanCascade cascade = [&](std::string_view span, std::size_t words) {
    return itn_parse_span(span, words, aviation, protect_second);
  };
  return span_search(pretokenize(trimmed), max_span_tokens, cascade);
}

}  // namespace textnorm
