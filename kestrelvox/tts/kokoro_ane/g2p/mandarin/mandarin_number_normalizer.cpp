#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_number_normalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;
using Transform = std::string (*)(const Groups&);

struct Rule {
  const char16_t* pattern;
  Transform transform;
  // A match holds one of these characters: a text without any skips the
  // rule (empty: no such character).
  const char16_t* needs;
};

using N = MandarinNumberNormalizer;

const std::array<Rule, 14> kRules{{
    {u"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]",
     [](const Groups& g) {
       return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
     }, u"年"},
    {u"(\\d{4})年(\\d{1,2})月",
     [](const Groups& g) { return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月"; }, u"年"},
    {u"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b",
     [](const Groups& g) {
       return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
     }, u"-/"},
    {u"(\\d{4})年", [](const Groups& g) { return N::digitString(g[1]) + "年"; }, u"年"},
    {u"(\\d{1,2}):(\\d{2}):(\\d{2})",
     [](const Groups& g) {
       return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分" + N::intToHanzi(g[3]) + "秒";
     }, u":"},
    {u"(\\d{1,2}):(\\d{2})", [](const Groups& g) { return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分"; }, u":"},
    {u"[¥￥](\\d+(?:\\.\\d+)?)", [](const Groups& g) { return N::decimal(g[1]) + "元"; }, u"¥￥"},
    {u"\\$(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return N::decimal(g[1]) + "美元"; }, u"$"},
    {u"€(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return N::decimal(g[1]) + "欧元"; }, u"€"},
    {u"£(\\d+(?:\\.\\d+)?)", [](const Groups& g) { return N::decimal(g[1]) + "英镑"; }, u"£"},
    {u"(\\d+(?:\\.\\d+)?)%", [](const Groups& g) { return "百分之" + N::decimal(g[1]); }, u"%"},
    {u"(\\d+)/(\\d+)", [](const Groups& g) { return N::intToHanzi(g[2]) + "分之" + N::intToHanzi(g[1]); }, u"/"},
    {u"\\d+\\.\\d+", [](const Groups& g) { return N::decimal(g[0]); }, u"."},
    {u"\\d+", [](const Groups& g) { return N::intToHanzi(g[0]); }, u""},
}};

// Compiled once for the process; the patterns are fixed, so one that does
// not compile is a fault of this file and stops the process.
const std::vector<std::unique_ptr<icu::RegexPattern>>& compiledRules() {
  static const std::vector<std::unique_ptr<icu::RegexPattern>> patterns = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
    for (const Rule& rule : kRules) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError{};
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(icu::UnicodeString(rule.pattern), 0, parseError, status));
      if (U_FAILURE(status) || !pattern) {
        std::string text;
        icu::UnicodeString(rule.pattern).toUTF8String(text);
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %s\n", text.c_str());
        std::abort();
      }
      compiled.push_back(std::move(pattern));
    }
    return compiled;
  }();
  return patterns;
}

// One rule over the whole text: every non-overlapping match, left to
// right, replaced by its transform; the text between matches kept.
bool applyRule(const icu::RegexPattern& pattern, Transform transform, const icu::UnicodeString& text,
               icu::UnicodeString& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) return false;
  const int32_t groupCount = matcher->groupCount();
  Groups groups(static_cast<std::size_t>(groupCount) + 1);
  int32_t last = 0;
  bool matched = false;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (!matched) out.remove();
    matched = true;
    out.append(text, last, start - last);
    for (int32_t i = 0; i <= groupCount; ++i) {
      std::string& group = groups[static_cast<std::size_t>(i)];
      group.clear();
      matcher->group(i, status).toUTF8String(group);
    }
    out.append(icu::UnicodeString::fromUTF8(transform(groups)));
    last = end;
  }
  if (!matched) return false;
  out.append(text, last, text.length() - last);
  return true;
}

bool holdsDecimalDigit(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (u_isdigit(c)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
  icu::UnicodeString current = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Every rule needs a decimal digit.
  if (!holdsDecimalDigit(current)) return std::string(text);
  const auto& patterns = compiledRules();
  icu::UnicodeString next;
  bool changed = false;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    const std::u16string_view needs(kRules[i].needs);
    if (!needs.empty() &&
        std::none_of(needs.begin(), needs.end(), [&](char16_t c) { return current.indexOf(c) >= 0; })) {
      continue;
    }
    if (applyRule(*patterns[i], kRules[i].transform, current, next)) {
      current.swap(next);
      changed = true;
    }
  }
  if (!changed) return std::string(text);
  std::string out;
  current.toUTF8String(out);
  return out;
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t n) {
  if (n == 0) return "零";
  if (n == std::numeric_limits<std::int64_t>::min()) return digitString(std::to_string(n));
  if (n < 0) return "负" + cardinal(-n);
  std::vector<int> groups;
  for (std::int64_t rest = n; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
  if (groups.size() > kGroupUnits.size()) return digitString(std::to_string(n));

  std::string out;
  bool written = false;
  std::size_t lastRank = 0;
  for (std::size_t r = groups.size(); r-- > 0;) {
    const int group = groups[r];
    if (group == 0) continue;
    // A listener hears 一亿一千 as 110 000 000, so a zero group skipped
    // between two written ones is read as 零 like a small lower group.
    if (written && (group < 1000 || lastRank > r + 1)) out += "零";
    out += fourDigitChunk(group, !written);
    out += kGroupUnits[r];
    written = true;
    lastRank = r;
  }
  return out;
}

std::string MandarinNumberNormalizer::fourDigitChunk(int group, bool isHighest) {
  if (group < 0 || group >= 10000) throw std::invalid_argument("fourDigitChunk: group outside 0...9999");
  if (group == 0) return "";
  const int t = group / 1000;
  const int h = group / 100 % 10;
  const int d = group / 10 % 10;
  const int u = group % 10;
  std::string out;
  if (t >= 1) out += std::string(kDigits[t]) + "千";
  if (h >= 1) {
    out += std::string(kDigits[h]) + "百";
  } else if (t >= 1 && d >= 1) {
    out += "零";
  }
  if (d >= 1) {
    if (group >= 10 && group <= 19 && isHighest) {
      out += "十";
    } else {
      out += std::string(kDigits[d]) + "十";
    }
  }
  if (u >= 1) {
    if (d == 0 && (t >= 1 || h >= 1)) out += "零";
    out += kDigits[u];
  }
  return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view digits) {
  const std::size_t dot = digits.find('.');
  const std::string_view integerPart = digits.substr(0, dot);
  const std::optional<std::int64_t> value = parseInt64(integerPart);
  std::string out = value ? cardinal(*value) : digitString(integerPart);
  if (dot == std::string_view::npos) return out;
  std::string_view fraction = digits.substr(dot + 1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction.empty() || fraction == "0") return out;
  return out + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view digits) {
  const std::optional<std::int64_t> value = parseInt64(digits);
  return value ? cardinal(*value) : std::string(digits);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
  std::string out;
  for (char32_t scalar : unicodeScalars(text)) {
    if (scalar == U'-') {
      out += "负";
    } else if (scalar == U'.') {
      out += "点";
    } else {
      const double value = u_getNumericValue(static_cast<UChar32>(scalar));
      if (value != U_NO_NUMERIC_VALUE && value >= 0 && value <= 9 && value == static_cast<int>(value)) {
        out += kDigits[static_cast<std::size_t>(value)];
      }
    }
  }
  return out;
}

}  // namespace kestrelvox
