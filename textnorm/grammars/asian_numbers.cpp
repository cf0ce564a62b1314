#include "textnorm/grammars/asian_numbers.h"

#include <array>
#include <string>

namespace textnorm::grammars {

namespace {


// Hindi: every number below a hundred has a word of its own; above the
// hundreds the Indian scales take two digits each.
namespace hi {

constexpr std::array<const char*, 100> kBelowHundred = {
    "शून्य",   "एक",     "दो",     "तीन",     "चार",     "पाँच",    "छह",     "सात",     "आठ",      "नौ",
    "दस",     "ग्यारह",  "बारह",   "तेरह",    "चौदह",    "पन्द्रह",  "सोलह",   "सत्रह",    "अठारह",   "उन्नीस",
    "बीस",    "इक्कीस",  "बाईस",   "तेईस",    "चौबीस",   "पच्चीस",  "छब्बीस",  "सत्ताईस",  "अट्ठाईस",  "उनतीस",
    "तीस",    "इकतीस",  "बत्तीस",  "तैंतीस",   "चौंतीस",   "पैंतीस",   "छत्तीस",  "सैंतीस",   "अड़तीस",   "उनतालीस",
    "चालीस",  "इकतालीस", "बयालीस", "तैंतालीस", "चौवालीस", "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस", "उनचास",
    "पचास",   "इक्यावन", "बावन",   "तिरेपन",   "चौवन",    "पचपन",    "छप्पन",   "सत्तावन",  "अट्ठावन",  "उनसठ",
    "साठ",    "इकसठ",   "बासठ",   "तिरेसठ",   "चौंसठ",    "पैंसठ",    "छियासठ",  "सड़सठ",    "अड़सठ",    "उनहत्तर",
    "सत्तर",   "इकहत्तर", "बहत्तर",  "तिहत्तर",  "चौहत्तर",  "पचहत्तर",  "छिहत्तर", "सतहत्तर",  "अठहत्तर",  "उनासी",
    "अस्सी",   "इक्यासी", "बयासी",  "तिरासी",   "चौरासी",   "पचासी",   "छियासी",  "सत्तासी",  "अट्ठासी",  "नवासी",
    "नब्बे",   "इक्यानबे", "बानबे",  "तिरानबे",  "चौरानबे",  "पंचानबे",  "छियानबे", "सत्तानबे", "अट्ठानबे", "निन्यानबे"};
// Above the units group, one scale per two-digit group.
constexpr std::array<const char*, 6> kScales = {"", "हज़ार", "लाख", "करोड़", "अरब", "खरब"};

std::string units(int v) {
  std::string out;
  if (v >= 100) out = std::string(kBelowHundred[static_cast<std::size_t>(v / 100)]) + " सौ";
  if (v % 100 != 0) {
    if (!out.empty()) out += ' ';
    out += kBelowHundred[static_cast<std::size_t>(v % 100)];
  }
  return out;
}

}  // namespace hi

// Japanese and Mandarin: four-digit groups under 万, 億/亿 and 兆.
constexpr std::array<const char*, 10> kDigits = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

namespace ja {

constexpr std::array<const char*, 4> kScales = {"", "万", "億", "兆"};

// 1 to 9999; a 1 before 十, 百 and 千 is not spoken.
std::string group(int v) {
  static constexpr std::array<const char*, 4> kPlaces = {"", "十", "百", "千"};
  std::string out;
  for (int place = 3, unit = 1000; place >= 0; --place, unit /= 10) {
    const int d = v / unit % 10;
    if (d == 0) continue;
    if (d != 1 || place == 0) out += kDigits[static_cast<std::size_t>(d)];
    out += kPlaces[static_cast<std::size_t>(place)];
  }
  return out;
}

}  // namespace ja

// Mandarin as counted: 零 stands for skipped places, and a ten after a
// higher place is 一十.
namespace zh {

constexpr std::array<const char*, 4> kScales = {"", "万", "亿", "兆"};

std::string digit(int d) { return d == 0 ? "零" : kDigits[static_cast<std::size_t>(d)]; }

// 1 to 9999 at the head of a number: 十 alone for ten.
std::string lead(int v);

// 1 to 9999 after 零: ten to nineteen keep their 一.
std::string afterZero(int v) { return v >= 10 && v < 20 ? "一" + lead(v) : lead(v); }

std::string lead(int v) {
  if (v < 10) return digit(v);
  if (v < 20) return "十" + (v % 10 != 0 ? digit(v % 10) : std::string());
  if (v < 100) return digit(v / 10) + "十" + (v % 10 != 0 ? digit(v % 10) : std::string());
  if (v < 1000) {
    const int r = v % 100;
    std::string out = digit(v / 100) + "百";
    if (r == 0) return out;
    return out + (r < 10 ? "零" + digit(r) : afterZero(r));
  }
  const int r = v % 1000;
  std::string out = digit(v / 1000) + "千";
  if (r == 0) return out;
  return out + (r < 100 ? "零" + afterZero(r) : lead(r));
}

// States of the groups after the head: which scale was spoken last and
// how many groups of zeros followed it. A remainder below the scale's
// threshold (10^3 after 万, 10^4 after 亿, 10^7 after 兆) starts with 零.
enum State {
  kNone,
  kAfterWan,       // 万 spoken; the units group follows
  kAfterYi,        // 亿 spoken; the 万 group follows
  kAfterYiZero,    // 亿, then a 万 group of zeros
  kAfterZhao,      // 兆 spoken; the 亿 group follows
  kAfterZhaoZero,  // 兆, then an 亿 group of zeros
  kAfterZhaoZeros, // 兆, then 亿 and 万 groups of zeros
  kStates
};

}  // namespace zh

}  // namespace

NumberRules hindiNumbers() {
  NumberRules rules;
  rules.groupDigits = {3, 2, 2, 2, 2, 2};
  rules.group = [](int p, int v, bool lead, int) {
    if (v == 0) return oneReading("");
    const std::string space = lead ? "" : " ";
    if (p == 0) return oneReading(space + hi::units(v));
    return oneReading(space + hi::kBelowHundred[static_cast<std::size_t>(v)] + " " + hi::kScales[static_cast<std::size_t>(p)]);
  };
  return rules;
}

NumberRules japaneseNumbers() {
  NumberRules rules;
  rules.groupDigits = {4, 4, 4, 1};
  rules.group = [](int p, int v, bool, int) {
    if (v == 0) return oneReading("");
    const std::string words = v == 1 && p > 0 ? "一" : ja::group(v);
    return oneReading(words + ja::kScales[static_cast<std::size_t>(p)]);
  };
  return rules;
}

NumberRules mandarinNumbers() {
  using namespace zh;
  NumberRules rules;
  rules.groupDigits = {4, 4, 4, 1};
  rules.states = kStates;
  rules.group = [](int p, int v, bool head, int s) {
    const std::string scale = kScales[static_cast<std::size_t>(p)];
    // The state a spoken group leaves behind.
    const int after = p == 3 ? kAfterZhao : p == 2 ? kAfterYi : p == 1 ? kAfterWan : kNone;
    if (head) return oneReading(lead(v) + scale, after);
    // Where the remainder is below the threshold of the last scale, 零.
    bool zero = false;
    switch (s) {
      case kAfterWan:
        zero = v < 1000;
        break;
      case kAfterYi:
        if (v == 0) return oneReading("", kAfterYiZero);
        break;
      case kAfterYiZero:
        zero = true;
        break;
      case kAfterZhao:
        if (v == 0) return oneReading("", kAfterZhaoZero);
        break;
      case kAfterZhaoZero:
        if (v == 0) return oneReading("", kAfterZhaoZeros);
        zero = v < 1000;
        break;
      case kAfterZhaoZeros:
        zero = true;
        break;
      default:
        break;
    }
    if (v == 0) return oneReading("", kNone);
    // 零 before a whole scale reads on as at the head (一兆零十万).
    if (zero) return oneReading("零" + (p == 0 ? afterZero(v) : lead(v)) + scale, after);
    return oneReading(lead(v) + scale, after);
  };
  return rules;
}

}  // namespace textnorm::grammars
