#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2p.h"

#include <algorithm>
#include <array>
#include <utility>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_number_normalizer.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_tone_sandhi.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"

namespace kestrelvox {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("MandarinG2P");
  return instance;
}

// Polyphone labels are bopomofo syllables as a dictionary would print them
// (ㄓㄨㄥˋ); the model alphabet writes compound finals as single Hanzi
// (ㄓ中4). These tables read a label back into pinyin so that it is encoded
// exactly as the dictionary path encodes the same syllable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kBopomofoInitials{{
    {"ㄅ", "b"}, {"ㄆ", "p"}, {"ㄇ", "m"}, {"ㄈ", "f"}, {"ㄉ", "d"}, {"ㄊ", "t"},  {"ㄋ", "n"},
    {"ㄌ", "l"}, {"ㄍ", "g"}, {"ㄎ", "k"}, {"ㄏ", "h"}, {"ㄐ", "j"}, {"ㄑ", "q"},  {"ㄒ", "x"},
    {"ㄓ", "zh"}, {"ㄔ", "ch"}, {"ㄕ", "sh"}, {"ㄖ", "r"}, {"ㄗ", "z"}, {"ㄘ", "c"}, {"ㄙ", "s"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kBopomofoFinals{{
    {"ㄚ", "a"},     {"ㄛ", "o"},     {"ㄜ", "e"},     {"ㄝ", "ie"},    {"ㄞ", "ai"},    {"ㄟ", "ei"},
    {"ㄠ", "ao"},    {"ㄡ", "ou"},    {"ㄢ", "an"},    {"ㄣ", "en"},    {"ㄤ", "ang"},   {"ㄥ", "eng"},
    {"ㄦ", "er"},    {"ㄧ", "i"},     {"ㄧㄚ", "ia"},  {"ㄧㄝ", "ie"},  {"ㄧㄠ", "iao"}, {"ㄧㄡ", "iou"},
    {"ㄧㄢ", "ian"}, {"ㄧㄣ", "in"},  {"ㄧㄤ", "iang"}, {"ㄧㄥ", "ing"}, {"ㄨ", "u"},     {"ㄨㄚ", "ua"},
    {"ㄨㄛ", "uo"},  {"ㄨㄞ", "uai"}, {"ㄨㄟ", "uei"}, {"ㄨㄢ", "uan"}, {"ㄨㄣ", "uen"}, {"ㄨㄤ", "uang"},
    {"ㄩ", "v"},     {"ㄩㄝ", "ve"},  {"ㄩㄢ", "van"}, {"ㄩㄣ", "vn"},  {"ㄩㄥ", "iong"}, {"ㄨㄥ", "ueng"},
}};

// A label in the model's phoneme alphabet, or none when it is not a
// syllable these tables read.
std::optional<std::string> labelPhonemes(std::string_view label) {
  const std::string digitForm = MandarinPolyphoneCatalog::toneDigitForm(label);
  if (digitForm.empty()) return std::nullopt;
  const int tone = digitForm.back() - '0';
  std::string_view body = std::string_view(digitForm).substr(0, digitForm.size() - 1);
  std::string_view initial;
  for (const auto& [symbol, pinyin] : kBopomofoInitials) {
    if (body.substr(0, symbol.size()) == symbol) {
      initial = pinyin;
      body.remove_prefix(symbol.size());
      break;
    }
  }
  std::string base(initial);
  if (body.empty()) {
    // The apical vowel of zhi, chi, shi, ri, zi, ci, si is not written.
    static constexpr std::string_view apical[] = {"zh", "ch", "sh", "r", "z", "c", "s"};
    if (std::find(std::begin(apical), std::end(apical), initial) == std::end(apical)) return std::nullopt;
    base += "i";
  } else if (body == "ㄨㄥ" && !initial.empty()) {
    base += "ong";
  } else {
    const auto found = std::find_if(kBopomofoFinals.begin(), kBopomofoFinals.end(),
                                    [&](const auto& entry) { return entry.first == body; });
    if (found == kBopomofoFinals.end()) return std::nullopt;
    base += found->second;
  }
  return MandarinBopomofoMap::encode(base, tone, false);
}

bool isHanziScalar(char32_t c) {
  return c == 0x3007 || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F);
}

std::string_view mappedPunctuation(char32_t c) {
  switch (c) {
    case 0xFF0C: case 0x3001: return ",";
    case 0x3002: return ".";
    case 0xFF01: return "!";
    case 0xFF1F: return "?";
    case 0xFF1B: return ";";
    case 0xFF1A: return ":";
    case 0xFF08: return "(";
    case 0xFF09: return ")";
    case 0xFF0F: return "/";
    case 0x300C: case 0x300E: return "\u201C";
    case 0x300D: case 0x300F: return "\u201D";
    default: return {};
  }
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinHmmSegmenter> hmmSegmenter,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), hmmSegmenter_(std::move(hmmSegmenter)), g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  for (char32_t scalar : unicodeScalars(text)) {
    if (isHanziScalar(scalar)) return true;
  }
  return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inWhitespace = false;
  for (char32_t scalar : unicodeScalars(text)) {
    if (isUnicodeWhitespace(scalar)) {
      if (!inWhitespace && !out.empty()) out += ' ';
      inWhitespace = true;
      continue;
    }
    inWhitespace = false;
    const std::string_view mapped = mappedPunctuation(scalar);
    if (!mapped.empty()) {
      out += mapped;
    } else {
      out += utf8FromScalars(std::u32string_view(&scalar, 1));
    }
  }
  return std::string(trimUnicodeWhitespace(out));
}

MandarinG2P::SegmentResult MandarinG2P::segment(std::span<const std::string> chars) const {
  SegmentResult result;
  std::string literal;
  std::size_t runStart = 0;
  std::size_t runLength = 0;
  const std::size_t phraseLimit = static_cast<std::size_t>(std::max(2, dict_.maxPhraseCharCount()));
  const MandarinPinyinDict::Phrases& phrases = dict_.phrases();
  const MandarinPinyinDict::Singles& singles = dict_.singles();
  std::vector<std::optional<char32_t>> keys;
  std::vector<std::size_t> wordLengths;

  const auto flushLiteral = [&] {
    if (literal.empty()) return;
    result.segments.emplace_back(Literal{std::move(literal)});
    literal.clear();
  };
  const auto readSingle = [&](std::size_t p) {
    const std::string& character = chars[p];
    const auto found = singles.find(static_cast<std::uint32_t>(mandarin_text::firstScalar(character)));
    if (found == singles.end() || found->second.empty()) {
      result.segments.emplace_back(Literal{character});
      return;
    }
    if (found->second.size() > 1) result.targets.push_back(PolyphoneTarget{result.segments.size(), p});
    result.segments.emplace_back(Pinyin{{found->second.front()}, 1, character});
  };
  const auto flushHanziRun = [&] {
    if (runLength == 0) return;
    flushLiteral();
    wordLengths.assign(runLength, 1);
    if (hmmSegmenter_) {
      keys.clear();
      for (std::size_t i = 0; i < runLength; ++i) keys.push_back(mandarin_text::soleScalar(chars[runStart + i]));
      hmmSegmenter_->segmentClusters(keys, wordLengths);
    }
    std::size_t offset = 0;
    std::string word;
    for (std::size_t length : wordLengths) {
      bool read = false;
      if (length > 1 && !phrases.empty()) {
        word.clear();
        for (std::size_t i = 0; i < length; ++i) word += chars[runStart + offset + i];
        const auto found = phrases.find(word);
        if (found != phrases.end()) {
          result.segments.emplace_back(Pinyin{found->second, static_cast<int>(length), word});
          read = true;
        }
      }
      if (!read) {
        for (std::size_t i = 0; i < length; ++i) readSingle(runStart + offset + i);
      }
      offset += length;
    }
    runLength = 0;
  };

  std::string key;
  std::vector<std::size_t> ends;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t scalar = mandarin_text::firstScalar(chars[i]);
    if (MandarinBopomofoMap::isAllowedPunctuation(scalar)) {
      flushHanziRun();
      flushLiteral();
      result.segments.emplace_back(Punctuation{chars[i]});
      ++i;
      continue;
    }
    if (scalar < 0x80) {
      flushHanziRun();
      literal += chars[i];
      ++i;
      continue;
    }
    if (const std::optional<MandarinCustomLexicon::Match> hit = customLexicon_.longestMatch(chars, i)) {
      flushHanziRun();
      flushLiteral();
      // A hit's pinyin tokens join the syllables around them; consecutive
      // bopomofo tokens reach the output as one piece.
      MandarinSyllables syllables;
      std::string bopomofo;
      for (const MandarinCustomLexicon::Token& token : *hit->tokens) {
        if (const auto* syllable = std::get_if<MandarinPinyinNormalizer::Syllable>(&token)) {
          if (!bopomofo.empty()) result.segments.emplace_back(Literal{std::exchange(bopomofo, {})});
          syllables.push_back(*syllable);
        } else {
          if (!syllables.empty()) result.segments.emplace_back(Syllables{std::exchange(syllables, {})});
          bopomofo += std::get<MandarinCustomLexicon::Bopomofo>(token).text;
        }
      }
      if (!syllables.empty()) result.segments.emplace_back(Syllables{std::move(syllables)});
      if (!bopomofo.empty()) result.segments.emplace_back(Literal{std::move(bopomofo)});
      i += hit->length;
      continue;
    }
    const std::size_t remaining = chars.size() - i;
    bool matched = false;
    if (remaining >= 2 && !phrases.empty()) {
      const std::size_t longest = std::min(remaining, phraseLimit);
      key.clear();
      ends.clear();
      for (std::size_t k = 0; k < longest; ++k) {
        key += chars[i + k];
        ends.push_back(key.size());
      }
      for (std::size_t length = longest; length >= 2; --length) {
        const auto found = phrases.find(std::string_view(key).substr(0, ends[length - 1]));
        if (found != phrases.end()) {
          flushHanziRun();
          flushLiteral();
          result.segments.emplace_back(Pinyin{found->second, static_cast<int>(length), key.substr(0, ends[length - 1])});
          i += length;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (runLength == 0) runStart = i;
    ++runLength;
    ++i;
  }
  flushHanziRun();
  flushLiteral();
  return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
  // Lookups compare texts in NFC, so the text is put in NFC once here.
  const std::string normalized = normalizeNFC(normalizeText(MandarinNumberNormalizer::normalize(text)));
  if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  const std::vector<std::string> chars = graphemeClusters(normalized);
  SegmentResult segmented = segment(chars);

  if (g2pw_ && !segmented.targets.empty()) {
    std::vector<int> positions;
    positions.reserve(segmented.targets.size());
    for (const PolyphoneTarget& target : segmented.targets) positions.push_back(static_cast<int>(target.charPos));
    try {
      const std::map<int, std::string> labels = g2pw_->disambiguate(chars, positions);
      for (const PolyphoneTarget& target : segmented.targets) {
        const auto label = labels.find(static_cast<int>(target.charPos));
        if (label == labels.end()) continue;
        if (std::optional<std::string> phonemes = labelPhonemes(label->second)) {
          segmented.segments[target.segmentIdx] = BopomofoOverride{std::move(*phonemes)};
        } else {
          logger().warning("g2pW label '" + label->second + "' has no phoneme form — keeping dict pick");
        }
      }
    } catch (const std::exception& error) {
      logger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") — falling back to dict pick");
    }
  }

  std::string output;
  MandarinSyllables pending;
  // Syllables "er" not written with 儿: the 二 of a number is no suffix, so
  // erhua merging stops at them (十二 stays shí èr, not shír).
  std::vector<bool> notSuffix;
  MandarinSyllables merged;
  const auto flushPending = [&] {
    if (pending.empty()) return;
    merged.clear();
    for (std::size_t start = 0; start < pending.size();) {
      std::size_t end = start + 1;
      while (end < pending.size() && !notSuffix[end]) ++end;
      MandarinSyllables part(pending.begin() + static_cast<std::ptrdiff_t>(start),
                             pending.begin() + static_cast<std::ptrdiff_t>(end));
      MandarinErhua::merge(part);
      merged.insert(merged.end(), part.begin(), part.end());
      start = end;
    }
    MandarinToneSandhi::apply(merged);
    for (const MandarinPinyinNormalizer::Syllable& syllable : merged) {
      if (const std::optional<std::string> encoded = MandarinBopomofoMap::encode(syllable)) {
        output += *encoded;
      } else {
        logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                         std::to_string(syllable.tone) + "'");
      }
    }
    pending.clear();
    notSuffix.clear();
  };
  for (const Segment& segment : segmented.segments) {
    if (const auto* pinyin = std::get_if<Pinyin>(&segment)) {
      std::vector<std::string> characters;
      for (std::size_t k = 0; k < pinyin->readings.size(); ++k) {
        pending.push_back(MandarinPinyinNormalizer::normalize(pinyin->readings[k]));
        bool suffix = true;
        if (pending.back().base == "er") {
          if (characters.empty()) characters = graphemeClusters(pinyin->text);
          suffix = k < characters.size() && (characters[k] == "儿" || characters[k] == "兒");
        }
        notSuffix.push_back(!suffix);
      }
    } else if (const auto* syllables = std::get_if<Syllables>(&segment)) {
      pending.insert(pending.end(), syllables->syllables.begin(), syllables->syllables.end());
      notSuffix.resize(pending.size(), false);
    } else {
      flushPending();
      std::visit(
          [&](const auto& piece) {
            if constexpr (requires { piece.text; }) output += piece.text;
          },
          segment);
    }
  }
  flushPending();
  if (output.empty()) {
    throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) +
                                                "'");
  }
  return output;
}

}  // namespace kestrelvox
