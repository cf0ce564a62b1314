#include <algorithm>
#include <cmath>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

// Scales the similarity of words run together by how far the two lengths
// differ, so a long run does not match a short term merely by containing it.
float lengthPenalty(std::size_t joinedCount, std::size_t termCount) {
  const std::size_t shorter = std::min(joinedCount, termCount);
  const std::size_t longer = std::max(joinedCount, termCount);
  if (longer == 0) return 1.0f;
  return std::sqrt(static_cast<float>(shorter) / static_cast<float>(longer));
}

int countWords(const std::string& text) {
  int count = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// The word followed by the first `count` following words, with `separator`
// between them; stops short at an empty following word.
std::string joinFollowing(const std::string& word, const std::vector<std::string>& following, std::size_t count,
                          const char* separator) {
  std::string joined = word;
  for (std::size_t i = 0; i < count; ++i) {
    joined += separator;
    joined += following[i];
  }
  return joined;
}

// How many leading following words are usable: those before the first empty one.
std::size_t usableFollowing(const std::vector<std::string>& following) {
  std::size_t count = 0;
  while (count < following.size() && !following[count].empty()) ++count;
  return count;
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
  std::vector<CandidateMatch> matches;
  if (normalizedWord.empty()) return matches;
  const std::size_t following = usableFollowing(adjacentNormalized);
  const auto thresholdOf = [&](const CustomVocabularyTerm& term) { return term.minSimilarity().value_or(minSimilarity); };
  const auto keep = [&](const CustomVocabularyTerm& term, float similarity, int span) {
    if (similarity >= thresholdOf(term)) matches.push_back(CandidateMatch{term, similarity, span});
  };

  if (useBKTree && bkTree) {
    const float floor = searchFloor.value_or(minSimilarity);
    const float w = 1.0f - std::min(floor, minSimilarity);
    const auto bound = [&](std::size_t length, int cap) {
      // A threshold met exactly must stay reachable: in single precision
      // 1 - 0.8 is a hair under 0.2, and 5 x that would truncate to 0,
      // losing a term one edit from a five-letter word at similarity 0.8.
      const double raw =
          std::floor(static_cast<double>(w) * static_cast<double>(std::max<std::size_t>(length, 3)) + 1e-4);
      if (!(raw >= 0)) return 0;
      return raw >= cap ? cap : static_cast<int>(raw);
    };
    const auto query = [&](const std::string& text, int span, bool penalized, int cap) {
      const std::size_t length = graphemeCount(text);
      for (const BKTree::SearchResult& result : bkTree->search(text, bound(length, cap))) {
        float similarity = stringSimilarity(text, result.normalizedText);
        if (penalized) similarity *= lengthPenalty(length, graphemeCount(result.normalizedText));
        keep(result.term, similarity, span);
      }
    };
    const int cap = bkTreeMaxDistance;
    query(normalizedWord, 1, false, cap);
    if (following >= 1) query(joinFollowing(normalizedWord, adjacentNormalized, 1, ""), 2, true, cap);
    if (following >= 2) {
      const std::string joined = joinFollowing(normalizedWord, adjacentNormalized, 2, "");
      if (graphemeCount(joined) > 5) query(joined, 3, true, cap);
    }
    for (std::size_t i = 2; i <= std::min<std::size_t>(3, following) + 1 && following >= 1; ++i) {
      query(joinFollowing(normalizedWord, adjacentNormalized, i - 1, " "), static_cast<int>(i), false, cap + 1);
    }
  } else {
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
      const std::string compared = normalizeForSimilarity(term.text());
      if (compared.empty()) continue;
      if (countWords(compared) == 1) {
        keep(term, stringSimilarity(normalizedWord, compared), 1);
        const std::size_t termLength = graphemeCount(compared);
        if (following >= 1) {
          const std::string joined = joinFollowing(normalizedWord, adjacentNormalized, 1, "");
          keep(term, stringSimilarity(joined, compared) * lengthPenalty(graphemeCount(joined), termLength), 2);
        }
        if (following >= 2) {
          const std::string joined = joinFollowing(normalizedWord, adjacentNormalized, 2, "");
          const std::size_t joinedLength = graphemeCount(joined);
          if (joinedLength >= 6) {
            keep(term, stringSimilarity(joined, compared) * lengthPenalty(joinedLength, termLength), 3);
          }
        }
      } else {
        for (std::size_t i = 1; i <= std::min<std::size_t>(3, following); ++i) {
          keep(term, stringSimilarity(joinFollowing(normalizedWord, adjacentNormalized, i, " "), compared),
               static_cast<int>(i) + 1);
        }
      }
    }
  }

  std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return matches;
}

}  // namespace kestrelvox
