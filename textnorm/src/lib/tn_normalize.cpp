#include "textnorm/src/lib/tn_normalize.h"

#include "textnorm/src/text/utf8.h"
#include "textnorm/src/tn/en/address.h"
#include "textnorm/src/tn/en/cardinal.h"
#include "textnorm/src/tn/en/date.h"
#include "textnorm/src/tn/en/decimal.h"
#include "textnorm/src/tn/en/electronic.h"
#include "textnorm/src/tn/en/fraction.h"
#include "textnorm/src/tn/en/math.h"
#include "textnorm/src/tn/en/measure.h"
#include "textnorm/src/tn/en/money.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/tn/en/range.h"
#include "textnorm/src/tn/en/roman.h"
#include "textnorm/src/tn/en/serial.h"
#include "textnorm/src/tn/en/telephone.h"
#include "textnorm/src/tn/en/time.h"
#include "textnorm/src/tn/en/whitelist.h"
#include "textnorm/src/tn/en/word.h"

namespace textnorm {

namespace {
namespace tn_steps {

using Tagger = std::optional<std::string> (*)(std::string_view);

constexpr Tagger moneyTagger = tn::en::money::parse;
constexpr Tagger measureTagger = tn::en::measure::parse;
constexpr Tagger addressTagger = tn::en::address::parse;
constexpr Tagger dateTagger = tn::en::date::parse;
constexpr Tagger timeTagger = tn::en::time::parse;
constexpr Tagger electronicTagger = tn::en::electronic::parse;
constexpr Tagger rangeTagger = tn::en::range::parse;
constexpr Tagger telephoneTagger = tn::en::telephone::parse;
constexpr Tagger serialTagger = tn::en::serial::parse;

struct Step {
  Tagger tagger;
  std::uint8_t priority;
  bool inExpression;  // the address, serial and word taggers read sentence spans only
};

// The call order decides which tagger reads a text; the priority only
// travels with the result.
constexpr Step kCascade[] = {
    {tn::en::whitelist::parse, 100, true}, {tn::en::math::parse, 96, true},
    {tn::en::roman::parse, 94, true},      {moneyTagger, 95, true},
    {measureTagger, 90, true},             {addressTagger, 89, false},
    {dateTagger, 88, true},                {timeTagger, 85, true},
    {tn::en::fraction::parse, 81, true},   {electronicTagger, 82, true},
    {rangeTagger, 79, true},               {telephoneTagger, 78, true},
    {tn::en::ordinal::parse, 75, true},    {tn::en::decimal::parse, 73, true},
    {tn::en::cardinal::parse, 70, true},   {serialTagger, 65, false},
    {tn::en::word::parse, 60, false},
};

// Two backticks are one straight double quote, scanned left to right.
std::string joinBackticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`' && i + 1 < text.size() && text[i + 1] == '`') {
      out.push_back('"');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tn_steps
}  // namespace

using tn_steps::kCascade;
using tn_steps::Step;

std::string tn_normalize(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  for (const Step& step : kCascade) {
    if (!step.inExpression) continue;
    if (auto result = step.tagger(trimmed)) return std::move(*result);
  }
  return std::string(trimmed);
}

std::optional<SpanResult> tn_parse_span(std::string_view span) {
  if (span.empty()) return std::nullopt;
  for (const Step& step : kCascade) {
    if (auto result = step.tagger(span)) return SpanResult{std::move(*result), step.priority};
  }
  return std::nullopt;
}

std::string tn_normalize_sentence_with_max_span(std::string_view input, std::size_t max_span) {
  const std::string_view trimmed = text::trim(input);
  if (trimmed.empty()) return {};
  const SpanCascade cascade = [](std::string_view span, std::size_t) { return tn_parse_span(span); };
  return span_search(pretokenize(tn_steps::joinBackticks(trimmed)), max_span, cascade);
}

}  // namespace textnorm
