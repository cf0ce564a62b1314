#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

// Pinyin syllables and their form in the Kokoro Mandarin phoneme alphabet
// (bopomofo letters, with single Hanzi standing for the compound finals).
namespace kestrelvox {

struct MandarinPinyinNormalizer {
  struct Syllable {
    // Lower-case ASCII without tone; "v" stands for ü (zhong, lv, nve).
    std::string base;
    // 1...4, 5 for the neutral tone.
    int tone = 5;
    // A merged -r suffix.
    bool erhua = false;

    bool operator==(const Syllable&) const = default;
  };

  // Tone-mark pinyin ("zhōng") to a syllable. Marked letters become their
  // base letter and set the tone (the last mark wins); every other scalar is
  // copied as it is, so a letter with a combining accent keeps it and the
  // tone stays neutral. Never fails.
  static Syllable normalize(std::string_view pinyin);

  // Digit-form pinyin ("zhong1", "Lü4") to a syllable: a last digit 1...5 and
  // before it at least one letter a-z or ü (as v), in any case. Nothing
  // otherwise.
  static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

struct MandarinBopomofoMap {
  // The phoneme text of a syllable: initial, final, ㄦ for erhua and the tone
  // digit (none for a tone outside 1...5). Nothing for an empty base or one
  // whose initial or final has no symbol.
  static std::optional<std::string> encode(std::string_view base, int tone, bool erhua);
  static std::optional<std::string> encode(const MandarinPinyinNormalizer::Syllable& syllable) {
    return encode(syllable.base, syllable.tone, syllable.erhua);
  }

  // The punctuation that passes into a phoneme string as it is, one scalar
  // each (the space among them).
  static const std::unordered_set<char32_t>& allowedPunctuation();
  static bool isAllowedPunctuation(char32_t scalar) { return allowedPunctuation().count(scalar) != 0; }

  // Every symbol the initial and final tables can produce, once each.
  static const std::unordered_set<char32_t>& symbolScalars();
};

}  // namespace kestrelvox
