#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"

// Spoken Mandarin's changes to a run of syllables: a following 儿 merged as
// an r-coloured syllable, and the tone changes of 不, 一 and third tones.
namespace kestrelvox {

using MandarinSyllables = std::vector<MandarinPinyinNormalizer::Syllable>;

struct MandarinErhua {
  // Walking from the end, every "er" syllable merges into the syllable
  // before it unless that one is empty or "er" itself.
  static void merge(MandarinSyllables& syllables);
};

struct MandarinToneSandhi {
  // 不 and 一 by the next syllable's original tone, then every run of third
  // tones but its last becomes second tone.
  static void apply(MandarinSyllables& syllables);
};

// The same rules with word boundaries and part-of-speech tags.
struct MandarinToneSandhiPOS {
  // A word: the syllables [lower, upper).
  struct WordRange {
    std::size_t lower = 0;
    std::size_t upper = 0;
  };

  // `words` and `tags` pair up one to one. Throws std::invalid_argument,
  // before changing anything, when their lengths differ, when a range ends
  // before it starts, or when a non-empty range reaches past the syllables.
  static void apply(MandarinSyllables& syllables, const std::vector<WordRange>& words,
                    const std::vector<std::string>& tags);
};

}  // namespace kestrelvox
