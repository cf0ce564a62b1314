#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

struct ToneMark {
  char32_t letter;
  char base;
  int tone;  // 0: no tone information
};

constexpr std::array<ToneMark, 29> kToneMarks{{
    {U'ā', 'a', 1}, {U'á', 'a', 2}, {U'ǎ', 'a', 3}, {U'à', 'a', 4}, {U'ē', 'e', 1}, {U'é', 'e', 2},
    {U'ě', 'e', 3}, {U'è', 'e', 4}, {U'ī', 'i', 1}, {U'í', 'i', 2}, {U'ǐ', 'i', 3}, {U'ì', 'i', 4},
    {U'ō', 'o', 1}, {U'ó', 'o', 2}, {U'ǒ', 'o', 3}, {U'ò', 'o', 4}, {U'ū', 'u', 1}, {U'ú', 'u', 2},
    {U'ǔ', 'u', 3}, {U'ù', 'u', 4}, {U'ǖ', 'v', 1}, {U'ǘ', 'v', 2}, {U'ǚ', 'v', 3}, {U'ǜ', 'v', 4},
    {U'ü', 'v', 0}, {U'ń', 'n', 2}, {U'ň', 'n', 3}, {U'ǹ', 'n', 4}, {U'ḿ', 'm', 2},
}};

const ToneMark* toneMark(char32_t scalar) {
  for (const ToneMark& mark : kToneMarks) {
    if (mark.letter == scalar) return &mark;
  }
  return nullptr;
}

// Two-letter initials first, so that they win over z, c and s.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kInitials{{
    {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"}, {"f", "ㄈ"},
    {"d", "ㄉ"},  {"t", "ㄊ"},  {"n", "ㄋ"},  {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"}, {"h", "ㄏ"},
    {"j", "ㄐ"},  {"q", "ㄑ"},  {"x", "ㄒ"},  {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
}};

// Simple finals are bopomofo letters; the compound finals are the single
// Hanzi that the model alphabet uses as their tokens.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kFinals{{
    {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},  {"ai", "ㄞ"},  {"ei", "ㄟ"},  {"ao", "ㄠ"},
    {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"}, {"eng", "ㄥ"}, {"er", "ㄦ"},  {"ii", "ㄭ"},
    {"iii", "十"},  {"ve", "月"},  {"ia", "压"},  {"ian", "言"}, {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},
    {"ing", "应"},  {"iong", "用"}, {"i", "ㄧ"},  {"u", "ㄨ"},   {"v", "ㄩ"},   {"iou", "又"}, {"ong", "中"},
    {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"}, {"ueng", "瓮"},
    {"uo", "我"},   {"van", "元"}, {"vn", "云"},
}};

// Spellings with y and w that stand for a syllable without initial.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kZeroInitial{{
    {"yi", "i"},     {"ya", "ia"},   {"ye", "ie"},   {"yao", "iao"},   {"you", "iou"},   {"yan", "ian"},
    {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},      {"wa", "ua"},
    {"wo", "uo"},    {"wai", "uai"}, {"wei", "uei"}, {"wan", "uan"},   {"wen", "uen"},   {"wang", "uang"},
    {"weng", "ueng"}, {"yu", "v"},   {"yue", "ve"},  {"yuan", "van"},  {"yun", "vn"},
}};

// Hash tables over the arrays above, built once: encoding runs for every
// syllable.
using SymbolTable = std::unordered_map<std::string_view, std::string_view>;

const SymbolTable& initialSymbols() {
  static const SymbolTable table(kInitials.begin(), kInitials.end());
  return table;
}

const SymbolTable& finalSymbols() {
  static const SymbolTable table(kFinals.begin(), kFinals.end());
  return table;
}

const SymbolTable& zeroInitialSpellings() {
  static const SymbolTable table(kZeroInitial.begin(), kZeroInitial.end());
  return table;
}

std::optional<std::string_view> lookup(const SymbolTable& table, std::string_view key) {
  const auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

void appendUtf8(std::string& out, char32_t scalar) { out += utf8FromScalars(std::u32string_view(&scalar, 1)); }

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
  Syllable syllable;
  syllable.base.reserve(pinyin.size());
  for (char32_t scalar : unicodeScalars(pinyin)) {
    if (const ToneMark* mark = toneMark(scalar)) {
      syllable.base += mark->base;
      if (mark->tone != 0) syllable.tone = mark->tone;
    } else if (scalar < 0x80) {
      syllable.base += static_cast<char>(scalar);
    } else {
      appendUtf8(syllable.base, scalar);
    }
  }
  return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
  if (pinyin.empty()) return std::nullopt;
  const char last = pinyin.back();
  if (last < '1' || last > '5') return std::nullopt;
  const std::u32string rest = unicodeScalars(normalizeNFC(lowercased(pinyin.substr(0, pinyin.size() - 1))));
  if (rest.empty()) return std::nullopt;
  Syllable syllable;
  syllable.tone = last - '0';
  for (char32_t scalar : rest) {
    if (scalar == U'ü') {
      syllable.base += 'v';
    } else if (scalar >= U'a' && scalar <= U'z') {
      syllable.base += static_cast<char>(scalar);
    } else {
      return std::nullopt;
    }
  }
  return syllable;
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view base, int tone, bool erhua) {
  if (base.empty()) return std::nullopt;
  std::string_view spelled = lookup(zeroInitialSpellings(), base).value_or(base);

  std::string_view initial;
  for (const auto& [name, symbol] : kInitials) {
    if (spelled.substr(0, name.size()) == name) {
      initial = name;
      break;
    }
  }
  std::string final(spelled.substr(initial.size()));

  if (final == "i") {
    if (initial == "z" || initial == "c" || initial == "s") {
      final = "ii";
    } else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") {
      final = "iii";
    }
  }
  if ((initial == "j" || initial == "q" || initial == "x") && !final.empty() && final[0] == 'u') final[0] = 'v';

  std::string out;
  if (!initial.empty()) {
    if (final == "ui") {
      final = "uei";
    } else if (final == "un") {
      final = "uen";
    } else if (final == "iu") {
      final = "iou";
    }
    const std::optional<std::string_view> symbol = lookup(initialSymbols(), initial);
    if (!symbol) return std::nullopt;
    out += *symbol;
  }
  if (!final.empty()) {
    const std::optional<std::string_view> symbol = lookup(finalSymbols(), final);
    if (!symbol) return std::nullopt;
    out += *symbol;
  }
  if (erhua) out += "ㄦ";
  if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
  if (out.empty()) return std::nullopt;
  return out;
}

const std::unordered_set<char32_t>& MandarinBopomofoMap::allowedPunctuation() {
  static const std::unordered_set<char32_t> set{U';', U':', U',', U'.', U'!', U'?', U'/', U'\u2014',
                                                U'\u2026', U'"', U'(', U')', U'\u201C', U'\u201D', U' '};
  return set;
}

const std::unordered_set<char32_t>& MandarinBopomofoMap::symbolScalars() {
  static const std::unordered_set<char32_t> set = [] {
    std::unordered_set<char32_t> scalars;
    for (const auto& [name, symbol] : kInitials) {
      for (char32_t scalar : unicodeScalars(symbol)) scalars.insert(scalar);
    }
    for (const auto& [name, symbol] : kFinals) {
      for (char32_t scalar : unicodeScalars(symbol)) scalars.insert(scalar);
    }
    return scalars;
  }();
  return set;
}

}  // namespace kestrelvox
