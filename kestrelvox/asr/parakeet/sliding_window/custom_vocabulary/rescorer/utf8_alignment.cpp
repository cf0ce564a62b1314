#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

// The text cut into user-perceived characters, by byte offsets.
struct Characters {
  std::string_view text;
  // boundaries[i] is the byte offset where character i starts; the last
  // entry is the text's length.
  std::vector<std::size_t> boundaries;

  explicit Characters(std::string_view utf8) : text(utf8) {
    boundaries.push_back(0);
    for (const std::string& cluster : graphemeClusters(utf8)) boundaries.push_back(boundaries.back() + cluster.size());
    // Invalid bytes come back as replacement characters of another length;
    // such a text has no reliable offsets.
    if (boundaries.back() != utf8.size()) boundaries.assign({0, utf8.size()});
  }
  std::size_t count() const { return boundaries.size() - 1; }
  std::string_view at(std::size_t i) const { return text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]); }
  // The index of the character starting at `offset`, or -1 off a boundary.
  long indexAt(std::size_t offset) const {
    const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), offset);
    if (it == boundaries.end() || *it != offset) return -1;
    return it - boundaries.begin();
  }
};

std::vector<UChar32> scalarsOf(std::string_view character) {
  std::vector<UChar32> scalars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
  const auto length = static_cast<std::int32_t>(character.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    scalars.push_back(scalar < 0 ? 0xFFFD : scalar);
  }
  return scalars;
}

bool hasCategory(UChar32 scalar, std::uint32_t mask) { return (U_MASK(u_charType(scalar)) & mask) != 0; }

// Letter or number by the character's first scalar.
bool isLetterOrNumber(std::string_view character) {
  const std::vector<UChar32> scalars = scalarsOf(character);
  return !scalars.empty() && hasCategory(scalars.front(), U_GC_L_MASK | U_GC_N_MASK);
}

bool isOneOf(std::string_view character, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), character) != set.end();
}

const std::initializer_list<std::string_view> kLeadingQuotationWrappers = {
    "\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
const std::initializer_list<std::string_view> kTrailingQuotationWrappers = {
    "\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
const std::initializer_list<std::string_view> kTrailingSentencePunctuation = {
    ".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
const std::initializer_list<std::string_view> kTechnicalPunctuation = {
    "#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};

bool isSafeLexicalBoundary(std::string_view character) {
  if (isLetterOrNumber(character) || isOneOf(character, kTechnicalPunctuation)) return true;
  bool symbol = false;
  for (UChar32 scalar : scalarsOf(character)) {
    if (hasCategory(scalar, U_GC_SM_MASK | U_GC_SC_MASK)) {
      symbol = true;
    } else if (!hasCategory(scalar, U_GC_M_MASK)) {
      return false;
    }
  }
  return symbol;
}

// The UTF-8 range of the core of characters [lower, upper): quotation marks
// and sentence punctuation around it dropped; absent unless the core starts
// and ends with a character that can belong to a word.
std::optional<VocabularyRescorer::Range> lexicalUTF8Range(std::size_t lower, std::size_t upper,
                                                          const Characters& characters) {
  if (lower >= upper) return std::nullopt;
  while (isOneOf(characters.at(lower), kLeadingQuotationWrappers)) {
    if (++lower == upper) return std::nullopt;
  }
  while (isOneOf(characters.at(upper - 1), kTrailingQuotationWrappers) ||
         isOneOf(characters.at(upper - 1), kTrailingSentencePunctuation)) {
    if (upper - 1 == lower) return std::nullopt;
    --upper;
  }
  if (!isSafeLexicalBoundary(characters.at(lower)) || !isSafeLexicalBoundary(characters.at(upper - 1))) {
    return std::nullopt;
  }
  return VocabularyRescorer::Range{static_cast<int>(characters.boundaries[lower]),
                                   static_cast<int>(characters.boundaries[upper])};
}

// Depth-first placement of the words, in order, on the text, with only
// characters that are neither letters nor numbers between and around them.
// Stops at two complete placements: two means the placement is ambiguous.
// The search keeps its own stack: a transcript's word count is unbounded,
// so one call frame per word would overflow the thread's stack.
class Aligner {
 public:
  Aligner(const Characters& characters, const std::vector<std::string>& words)
      : characters_(characters), words_(words) {
    // nextLetter_[i]: the first letter or number at character i or later
    // (the character count when there is none).
    nextLetter_.assign(characters.count() + 1, characters.count());
    for (std::size_t i = characters.count(); i-- > 0;) {
      nextLetter_[i] = isLetterOrNumber(characters.at(i)) ? i : nextLetter_[i + 1];
    }
  }

  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> run() {
    enter(0, 0);
    while (!frames_.empty() && found_.size() < 2) {
      const std::size_t top = frames_.size() - 1;
      if (!descendFrom(top)) {
        // Every occurrence of this word from this cursor was tried.
        const Frame done = frames_.back();
        frames_.pop_back();
        // A state that produced nothing once produces nothing again.
        if (found_.size() == done.foundBefore) deadEnds_.insert({done.wordIndex, done.cursor});
        if (!frames_.empty()) ranges_.pop_back();
      }
    }
    return found_;
  }

 private:
  // One word being placed: occurrences are tried from `next` on.
  struct Frame {
    std::size_t wordIndex;
    std::size_t cursor;
    std::size_t next;
    std::size_t foundBefore;
  };

  // Starts placing word `wordIndex` at `cursor`; false when the state ends
  // at once (every word placed, nothing left, or a known dead end).
  bool enter(std::size_t wordIndex, std::size_t cursor) {
    if (wordIndex == words_.size()) {
      if (nextLetter_[cursor] == characters_.count()) found_.push_back(ranges_);
      return false;
    }
    if (cursor >= characters_.count()) return false;
    if (deadEnds_.count({wordIndex, cursor}) != 0) return false;
    frames_.push_back({wordIndex, cursor, cursor, found_.size()});
    return true;
  }

  // Tries the frame's next occurrences until one opens a deeper frame or
  // ends the search (true), or none is left (false).
  bool descendFrom(std::size_t index) {
    const std::size_t wordIndex = frames_[index].wordIndex;
    const std::string& word = words_[wordIndex];
    // Occurrences must start past every letter before the next one, so the
    // first letter or number after the cursor bounds where they may start.
    const std::size_t limit = nextLetter_[frames_[index].cursor];
    while (frames_[index].next < characters_.count() && frames_[index].next <= limit) {
      const std::size_t start = frames_[index].next++;
      const std::size_t byte = characters_.boundaries[start];
      if (characters_.text.compare(byte, word.size(), word) != 0) continue;
      const long end = characters_.indexAt(byte + word.size());
      if (end < 0) continue;
      ranges_.emplace_back(start, static_cast<std::size_t>(end));
      if (enter(wordIndex + 1, static_cast<std::size_t>(end))) return true;
      ranges_.pop_back();
      if (found_.size() >= 2) return true;
    }
    return false;
  }

  const Characters& characters_;
  const std::vector<std::string>& words_;
  std::vector<std::size_t> nextLetter_;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> found_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
  std::set<std::pair<std::size_t, std::size_t>> deadEnds_;
};

}  // namespace

std::vector<std::optional<VocabularyRescorer::Range>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
  std::vector<std::optional<Range>> absent(baseWords.size());
  if (baseWords.empty()) return {};
  if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& w) { return w.empty(); })) return absent;
  const Characters characters(baseText);
  Aligner aligner(characters, baseWords);
  const auto alignments = aligner.run();
  if (alignments.size() != 1) return absent;
  std::vector<std::optional<Range>> ranges;
  for (const auto& [lower, upper] : alignments.front()) ranges.push_back(lexicalUTF8Range(lower, upper, characters));
  return ranges;
}

std::optional<std::string> VocabularyRescorer::substring(std::string_view text, Range utf8Range) {
  if (utf8Range.lowerBound < 0 || utf8Range.upperBound < utf8Range.lowerBound ||
      static_cast<std::size_t>(utf8Range.upperBound) > text.size()) {
    return std::nullopt;
  }
  const Characters characters(text);
  if (characters.indexAt(static_cast<std::size_t>(utf8Range.lowerBound)) < 0 ||
      characters.indexAt(static_cast<std::size_t>(utf8Range.upperBound)) < 0) {
    return std::nullopt;
  }
  return std::string(text.substr(static_cast<std::size_t>(utf8Range.lowerBound),
                                 static_cast<std::size_t>(utf8Range.upperBound - utf8Range.lowerBound)));
}

}  // namespace kestrelvox
