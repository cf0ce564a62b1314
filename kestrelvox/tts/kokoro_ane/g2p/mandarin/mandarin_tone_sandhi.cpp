#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_tone_sandhi.h"

#include <stdexcept>

namespace kestrelvox {

namespace {

// Every run of at least two third tones in [lower, upper) but its last
// syllable becomes tone 2.
void thirdToneRuns(MandarinSyllables& syllables, std::size_t lower, std::size_t upper) {
  std::size_t i = lower;
  while (i < upper) {
    if (syllables[i].tone != 3) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < upper && syllables[end].tone == 3) ++end;
    for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
    i = end;
  }
}

}  // namespace

void MandarinErhua::merge(MandarinSyllables& syllables) {
  if (syllables.size() < 2) return;
  std::size_t i = syllables.size() - 1;
  while (i > 0) {
    MandarinPinyinNormalizer::Syllable& previous = syllables[i - 1];
    if (syllables[i].base == "er" && !previous.base.empty() && previous.base != "er") {
      previous.erhua = true;
      syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < 2) break;
      i -= 2;
    } else {
      --i;
    }
  }
}

void MandarinToneSandhi::apply(MandarinSyllables& syllables) {
  if (syllables.size() < 2) return;
  // Each pair reads the later syllable's tone as it was before the pass;
  // only the earlier syllable of a pair changes, so reading it now is the
  // same.
  for (std::size_t i = 1; i < syllables.size(); ++i) {
    MandarinPinyinNormalizer::Syllable& previous = syllables[i - 1];
    const int current = syllables[i].tone;
    if (previous.base == "bu" && previous.tone == 4 && current == 4) {
      previous.tone = 2;
    } else if (previous.base == "yi" && previous.tone == 1) {
      if (current >= 1 && current <= 3) {
        previous.tone = 4;
      } else if (current == 4) {
        previous.tone = 2;
      }
    }
  }
  thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(MandarinSyllables& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
  if (words.size() != tags.size()) {
    throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(words.size()) + " words but " +
                                std::to_string(tags.size()) + " tags");
  }
  const std::size_t n = syllables.size();
  for (const WordRange& word : words) {
    if (word.lower > word.upper || (word.upper > word.lower && word.upper > n)) {
      throw std::invalid_argument("MandarinToneSandhiPOS: word range [" + std::to_string(word.lower) + ", " +
                                  std::to_string(word.upper) + ") outside " + std::to_string(n) + " syllables");
    }
  }
  if (n <= 1) return;

  // 不 and 一.
  std::vector<std::ptrdiff_t> wordOf(n, -1);
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::size_t k = words[w].lower; k < words[w].upper && k < n; ++k) wordOf[k] = static_cast<std::ptrdiff_t>(w);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    MandarinPinyinNormalizer::Syllable& syllable = syllables[j];
    const int next = syllables[j + 1].tone;
    if (syllable.base == "bu" && syllable.tone == 4 && next == 4) {
      const bool aNotA = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
      if (!aNotA) syllable.tone = 2;
    } else if (syllable.base == "yi" && syllable.tone == 1) {
      const std::ptrdiff_t w = wordOf[j];
      const auto word = static_cast<std::size_t>(w);
      const bool numeral = w >= 0 && words[word].upper - words[word].lower == 1 && tags[word] == "m";
      if (numeral) continue;
      if (next >= 1 && next <= 3) {
        syllable.tone = 4;
      } else if (next == 4) {
        syllable.tone = 2;
      }
    }
  }

  // Third tones within each word, then across neighbouring non-empty words.
  for (const WordRange& word : words) thirdToneRuns(syllables, word.lower, word.upper);
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    const WordRange& left = words[w];
    const WordRange& right = words[w + 1];
    if (left.upper == left.lower || right.upper == right.lower) continue;
    if (syllables[left.upper - 1].tone == 3 && syllables[right.lower].tone == 3) syllables[left.upper - 1].tone = 2;
  }
}

}  // namespace kestrelvox
