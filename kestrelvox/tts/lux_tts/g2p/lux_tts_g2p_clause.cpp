#include <algorithm>
#include <string>
#include <vector>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p_characters.h"

namespace kestrelvox {

namespace lg = lux_g2p;

namespace {

enum class UnitKind { phrase, word, hyph, literal };

struct Unit {
  UnitKind kind;
  std::size_t start;
  std::size_t length;
  const LuxTtsG2p::PhraseEntry* phrase = nullptr;
};

// The words still inside a verb, verb-if-ending-in-s, noun or past-tense
// context.
struct Counters {
  int verbLeft = 0, verbsLeft = 0, nounLeft = 0, pastLeft = 0;

  std::optional<std::string> homographKey(const std::string& lowerToken) const {
    if (verbLeft > 0) return "verb";
    if (verbsLeft > 0 && lowerToken.ends_with('s')) return "verb";
    if (pastLeft > 0) return "past";
    if (nounLeft > 0) return "noun";
    return std::nullopt;
  }

  void countDown() {
    for (int* counter : {&verbLeft, &verbsLeft, &nounLeft, &pastLeft}) {
      if (*counter > 0) --*counter;
    }
  }
};

const std::string& wordOf(const LuxTtsG2p::Item& item) { return std::get<LuxTtsG2p::WordItem>(item).text; }

bool isNextVowel(const std::optional<std::string>& phone) { return phone && lg::isVowel(*phone); }

}  // namespace

bool LuxTtsG2p::spelledAsCapitals(std::string_view word) const {
  const std::vector<std::string> chars = lg::characters(word);
  if (chars.size() < 2 || lg::upper(word) != word) return false;
  if (!std::all_of(chars.begin(), chars.end(), [](const std::string& c) { return lg::isLetter(c); })) return false;
  return allcapsWords_.count(lg::lower(word)) == 0;
}

std::string LuxTtsG2p::chooseVariant(const Row& row, bool atEnd, bool atStart,
                                     const std::optional<std::string>& nextPhone, bool breakFollows,
                                     bool& stressedAfter, bool allowStart) const {
  if (atEnd) return row.final.value_or(row.mid);
  const bool vowelNext = isNextVowel(nextPhone);
  if (!row.unstr || stressedAfter || breakFollows) {
    if (breakFollows) return row.pause.value_or(row.mid);
    if (nextPhone && *nextPhone == "\u0279" && row.rvar) return *row.rvar;
    if (vowelNext && row.vowel) return *row.vowel;
    if (allowStart && atStart && row.start) return *row.start;
    return row.mid;
  }
  // No primary stress to the right yet and no break: the unstressed form,
  // linked to a following vowel the way the word's own vowel form is.
  std::string result = *row.unstr;
  if (row.vowel && vowelNext && !row.mid.empty()) {
    const std::vector<std::string> midChars = lg::characters(row.mid);
    const std::string& m = midChars.back();
    const std::string midButLast = row.mid.substr(0, row.mid.size() - m.size());
    if (*row.vowel == row.mid + "\u0279" && result.ends_with(m)) {
      result += "\u0279";
    } else if (*row.vowel == midButLast + "\u027E" && result.ends_with(m)) {
      const std::vector<std::string> unstrChars = lg::characters(result);
      result = result.substr(0, result.size() - unstrChars.back().size()) + "\u027E";
    }
  }
  stressedAfter = false;
  return result;
}

std::string LuxTtsG2p::selectPhrase(const PhraseEntry& entry, const std::vector<std::string>& tokens, bool atEnd,
                                    bool atStart, const std::optional<std::string>& nextFirstPhone,
                                    bool nextIsBreak) const {
  const std::vector<std::string> first = tokens.empty() ? std::vector<std::string>() : lg::characters(tokens.front());
  const bool cap = !first.empty() && lg::isLetter(first.front()) && lg::isUppercase(first.front());
  if (atStart) {
    if (cap && entry.startcap) return *entry.startcap;
    if (entry.start) return *entry.start;
  }
  if (atEnd && entry.final) return *entry.final;
  if (nextFirstPhone && !atEnd && !nextIsBreak) {
    if (*nextFirstPhone == "\u0279" && entry.rvar) return *entry.rvar;
    if (lg::isVowel(*nextFirstPhone) && entry.vowel) return *entry.vowel;
  }
  if (!atEnd) {
    if (cap && entry.midcap) return *entry.midcap;
    if (entry.mid) return *entry.mid;
  }
  std::string result;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) result += ' ';
    const Row* row = lookup(tokens[i]);
    if (row == nullptr) {
      result += oovPron(tokens[i]);
    } else if (i + 1 == tokens.size() && atEnd) {
      result += row->final.value_or(row->mid);
    } else {
      result += row->mid;
    }
  }
  return result;
}

std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& words, const std::optional<std::string>&,
                                  bool atEnd, bool atStart, const std::optional<std::string>& nextFirstPhone,
                                  bool nextIsBreak, bool stressedAfter) const {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += '-';
    joined += word;
  }
  joined = lg::straightApostrophes(joined);
  auto found = entries_.find(joined);
  if (found == entries_.end()) found = entries_.find(lg::lower(joined));
  if (found != entries_.end()) {
    return chooseVariant(found->second, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter);
  }
  std::string result;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (i + 1 < words.size()) {
      const Row* row = lookup(word);
      result += row != nullptr ? row->mid : oovPron(word);
    } else if (spelledAsCapitals(word)) {
      result += spellLetters(word);
    } else if (const Row* row = lookup(word)) {
      result += chooseVariant(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter, false);
    } else {
      result += oovPron(word);
    }
  }
  return result;
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
  const std::size_t count = items.size();
  const auto breakAt = [&](std::size_t k) { return k < breakBefore.size() && breakBefore[k]; };
  const auto isWord = [&](std::size_t k) { return std::holds_alternative<WordItem>(items[k]); };

  // Units: phrases (longest first), words, compounds and literals.
  std::vector<Unit> units;
  for (std::size_t j = 0; j < count;) {
    if (std::holds_alternative<HyphItem>(items[j])) {
      units.push_back({UnitKind::hyph, j, 1});
      ++j;
      continue;
    }
    if (std::holds_alternative<LiteralItem>(items[j])) {
      units.push_back({UnitKind::literal, j, 1});
      ++j;
      continue;
    }
    bool accepted = false;
    for (std::size_t length = std::min(count - j, maxPhraseLength_); length >= 2 && !accepted; --length) {
      bool usable = true;
      std::string key;
      for (std::size_t k = j; k < j + length && usable; ++k) {
        usable = isWord(k) && (k == j || !breakAt(k));
        if (!usable) break;
        if (k != j) key += ' ';
        key += lg::lower(wordOf(items[k]));
      }
      if (!usable) continue;
      const auto found = phrases_.find(key);
      if (found == phrases_.end()) continue;
      const PhraseEntry& entry = found->second;
      const bool reachesEnd = j + length == count;
      const bool accept = entry.mid || entry.midcap || entry.vowel || entry.rvar || (entry.final && reachesEnd) ||
                          (j == 0 && clauseInitial && (entry.start || entry.startcap) &&
                           (!entry.atEndOnly || reachesEnd));
      if (accept) {
        units.push_back({UnitKind::phrase, j, length, &entry});
        j += length;
        accepted = true;
      }
    }
    if (!accepted) {
      units.push_back({UnitKind::word, j, 1});
      ++j;
    }
  }

  // Homograph keys from the flag words before each word, and pauses before
  // pause words.
  std::vector<std::optional<std::string>> keys(units.size());
  std::vector<bool> pauseBreak(units.size(), false);
  Counters counters;
  std::size_t sinceBreak = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const Unit& unit = units[u];
    if (breakAt(unit.start)) sinceBreak = 0;
    if (unit.kind == UnitKind::word) {
      const std::string lowerWord = lg::lower(wordOf(items[unit.start]));
      keys[u] = counters.homographKey(lowerWord);
      if (pauseWords_.count(lowerWord) != 0 && sinceBreak >= 2 && unit.start + 1 != count) {
        pauseBreak[u] = true;
        sinceBreak = 0;
      }
    }
    for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) {
      if (isWord(k)) {
        const std::optional<std::string> flag = flagWord(wordOf(items[k]));
        if (flag) {
          if (pastf_.count(*flag) != 0) {
            counters.verbLeft = 0;
            counters.nounLeft = 0;
            counters.pastLeft = 3;
          } else if (verbf_.count(*flag) != 0) {
            counters.verbLeft = 2;
            counters.verbsLeft = 0;
            counters.nounLeft = 0;
          } else if (verbsf_.count(*flag) != 0) {
            counters = Counters{0, 2, 0, 0};
          } else if (nounf_.count(*flag) != 0) {
            counters = Counters{0, 0, 2, 0};
          }
        }
        if (!flag || verbextend_.count(*flag) == 0) counters.countDown();
      }
      if (!pauseBreak[u]) ++sinceBreak;
    }
  }

  // Pronunciations from right to left, each fitted to what follows it.
  std::vector<std::string> outputs(units.size());
  std::optional<std::string> nextPhone;
  bool breakFollows = false;
  bool stressedAfter = false;
  bool anyStressAfter = false;
  for (std::size_t u = units.size(); u-- > 0;) {
    const Unit& unit = units[u];
    const bool atEnd = unit.start + unit.length == count;
    const bool atStart = clauseInitial && unit.start == 0;
    std::string output;
    switch (unit.kind) {
      case UnitKind::word: {
        const std::string& w = wordOf(items[unit.start]);
        if (spelledAsCapitals(w)) {
          output = spellLetters(w);
          break;
        }
        if (keys[u]) {
          if (const auto word = homographs_.find(lg::lower(w)); word != homographs_.end()) {
            if (const auto reading = word->second.find(*keys[u]); reading != word->second.end()) {
              output = reading->second;
              break;
            }
          }
        }
        const Row* row = lookup(w);
        output = row == nullptr ? oovPron(w)
                                : chooseVariant(*row, atEnd, atStart, nextPhone, breakFollows, stressedAfter);
        break;
      }
      case UnitKind::hyph:
        output = selectHyph(std::get<HyphItem>(items[unit.start]).words, std::nullopt, atEnd, atStart, nextPhone,
                            breakFollows, anyStressAfter);
        stressedAfter = anyStressAfter;
        break;
      case UnitKind::phrase: {
        std::vector<std::string> words;
        for (std::size_t k = unit.start; k < unit.start + unit.length; ++k) words.push_back(wordOf(items[k]));
        output = selectPhrase(*unit.phrase, words, atEnd, atStart, nextPhone, breakFollows);
        break;
      }
      case UnitKind::literal:
        output = std::get<LiteralItem>(items[unit.start]).phonemes;
        break;
    }
    nextPhone = firstPhone(output);
    breakFollows = pauseBreak[u] || breakAt(unit.start);
    if (output.find(lg::kPrimaryStress) != std::string::npos) stressedAfter = anyStressAfter = true;
    outputs[u] = std::move(output);
  }
  return outputs;
}

}  // namespace kestrelvox
