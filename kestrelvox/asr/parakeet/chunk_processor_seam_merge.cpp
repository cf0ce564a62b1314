#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "kestrelvox/asr/shared/sequence_matcher.h"

// Joining the token lists of overlapping windows. Every token is taken to
// occupy exactly one frame here, whatever its predicted duration.
namespace kestrelvox {

namespace {

icu::UnicodeString lowerCased(const icu::UnicodeString& text) {
  icu::UnicodeString lower(text);
  lower.toLower(icu::Locale::getRoot());
  return lower;
}

bool isPunctuationOrWhiteSpace(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return c == '\t' || (mask & (U_GC_P_MASK | U_GC_ZS_MASK)) != 0;
}

struct IndexedToken {
  std::size_t index = 0;
  WindowToken token;
  double start = 0;
  double end = 0;
};

// From `position` back to 0, the first token that may start a cut.
std::optional<std::size_t> wordInitialIndex(const std::vector<WindowToken>& tokens, std::size_t position,
                                            const SpliceSafeTokenIds& safeIds) {
  if (safeIds.empty() || tokens.empty()) return std::nullopt;
  for (std::size_t i = std::min(position, tokens.size() - 1) + 1; i-- > 0;) {
    if (safeIds.count(tokens[i].token) > 0) return i;
  }
  return std::nullopt;
}

// Removes the list's last word (from its last cut point on); false when the
// list has no cut point.
bool popSeamWord(std::vector<WindowToken>& tokens, const SpliceSafeTokenIds& safeIds) {
  for (std::size_t i = tokens.size(); i-- > 0;) {
    if (safeIds.count(tokens[i].token) > 0) {
      tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end());
      return true;
    }
  }
  return false;
}

void appendRange(std::vector<WindowToken>& out, const std::vector<WindowToken>& from, std::size_t begin,
                 std::size_t end) {
  if (begin < end) {
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
               from.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

// First position at or after `from` whose token is a cut point.
std::optional<std::size_t> firstSafeFrom(const std::vector<WindowToken>& tokens, std::size_t from,
                                         const SpliceSafeTokenIds& safeIds) {
  for (std::size_t i = from; i < tokens.size(); ++i) {
    if (safeIds.count(tokens[i].token) > 0) return i;
  }
  return std::nullopt;
}

std::vector<WindowToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                           const std::vector<IndexedToken>& overlapLeft,
                                           const std::vector<IndexedToken>& overlapRight,
                                           const std::vector<WindowToken>& left, const std::vector<WindowToken>& right,
                                           const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds) {
  std::vector<std::size_t> L;
  std::vector<std::size_t> R;
  for (auto [i, j] : matches) {
    L.push_back(overlapLeft[i].index);
    R.push_back(overlapRight[j].index);
  }
  const std::size_t n = L.size();

  std::vector<WindowToken> result;
  result.reserve(left.size() + right.size());
  appendRange(result, left, 0, L[0]);
  for (std::size_t k = 0; k < n; ++k) {
    result.push_back(left[L[k]]);
    if (k + 1 < n) {
      const std::size_t leftBetween = L[k + 1] > L[k] + 1 ? L[k + 1] - L[k] - 1 : 0;
      const std::size_t rightBetween = R[k + 1] > R[k] + 1 ? R[k + 1] - R[k] - 1 : 0;
      if (rightBetween > leftBetween) {
        appendRange(result, right, R[k] + 1, R[k + 1]);
      } else {
        appendRange(result, left, L[k] + 1, L[k + 1]);
      }
    }
  }

  const std::size_t b = R[n - 1] + 1;
  if (b >= right.size()) return result;
  if (!spliceSafeTokenIds || spliceSafeTokenIds->count(right[b].token) > 0) {
    appendRange(result, right, b, right.size());
    return result;
  }
  // The right token after the last match continues that token's word: take
  // the whole seam word from the right window when both lists have a word
  // start to cut at.
  const SpliceSafeTokenIds& safe = *spliceSafeTokenIds;
  if (auto w = wordInitialIndex(right, R[n - 1], safe)) {
    if (popSeamWord(result, safe)) {
      appendRange(result, right, *w, right.size());
      return result;
    }
    // The merged list has no word start to cut back to: keep everything the
    // right window read after the match rather than dropping it.
    appendRange(result, right, b, right.size());
    return result;
  }
  // Otherwise the left window finishes its word and the right one goes on
  // from its next word start.
  for (std::size_t i = L[n - 1] + 1; i < left.size() && safe.count(left[i].token) == 0; ++i) result.push_back(left[i]);
  appendRange(result, right, firstSafeFrom(right, b, safe).value_or(b), right.size());
  return result;
}

std::vector<WindowToken> midpointCut(const std::vector<WindowToken>& left, const std::vector<WindowToken>& right,
                                     double leftEnd, double rightStart,
                                     const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds) {
  const double boundary = (leftEnd + rightStart) / 2;
  auto firstAtOrAfter = [boundary](const std::vector<WindowToken>& tokens) {
    std::size_t i = 0;
    while (i < tokens.size() &&
           static_cast<double>(tokens[i].timestamp) * ASRConstants::secondsPerEncoderFrame < boundary)
      ++i;
    return i;
  };
  std::size_t leftCut = firstAtOrAfter(left);
  std::size_t rightCut = firstAtOrAfter(right);
  if (spliceSafeTokenIds) {
    // The left window keeps the word that straddles the boundary.
    if (leftCut > 0 && leftCut < left.size())
      leftCut = firstSafeFrom(left, leftCut, *spliceSafeTokenIds).value_or(left.size());
    if (rightCut < right.size()) rightCut = firstSafeFrom(right, rightCut, *spliceSafeTokenIds).value_or(rightCut);
  }
  std::vector<WindowToken> result;
  result.reserve(leftCut + right.size() - rightCut);
  appendRange(result, left, 0, leftCut);
  appendRange(result, right, rightCut, right.size());
  return result;
}

}  // namespace

bool ChunkProcessor::isSpliceSafePiece(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
  const auto length = static_cast<int32_t>(piece.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) == 0) return false;
  }
  return true;
}

std::optional<SpliceSafeTokenIds> ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  SpliceSafeTokenIds ids;
  for (const auto& [id, piece] : vocabulary) {
    if (piece.empty()) continue;
    if (ASRConstants::startsWord(piece) || isSpliceSafePiece(piece)) ids.insert(id);
  }
  return ids;
}

std::optional<CaseVariantIds> ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  // Sorted ids make the canonical choice independent of the table's order.
  std::map<std::string, std::vector<int>> groups;
  for (const auto& [id, piece] : vocabulary) {
    std::string key;
    lowerCased(icu::UnicodeString::fromUTF8(piece)).toUTF8String(key);
    groups[key].push_back(id);
  }
  CaseVariantIds canonical;
  for (auto& [key, ids] : groups) {
    if (ids.size() < 2) continue;
    std::sort(ids.begin(), ids.end());
    int chosen = ids.front();
    for (int id : ids) {
      if (vocabulary.at(id) == key) {
        chosen = id;
        break;
      }
    }
    for (int id : ids) canonical[id] = chosen;
  }
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

std::vector<WindowToken> ChunkProcessor::mergeChunks(const std::vector<WindowToken>& left,
                                                     const std::vector<WindowToken>& right,
                                                     const std::optional<SpliceSafeTokenIds>& spliceSafeTokenIds,
                                                     const std::optional<CaseVariantIds>& caseVariantIds) const {
  if (left.empty()) return right;
  if (right.empty()) return left;

  const double leftEnd = static_cast<double>(left.back().timestamp) * ASRConstants::secondsPerEncoderFrame +
                         ASRConstants::secondsPerEncoderFrame;
  const double rightStart = static_cast<double>(right.front().timestamp) * ASRConstants::secondsPerEncoderFrame;
  if (leftEnd <= rightStart) {
    std::vector<WindowToken> joined(left);
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  std::vector<IndexedToken> overlapLeft;
  std::vector<IndexedToken> overlapRight;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double start = static_cast<double>(left[i].timestamp) * ASRConstants::secondsPerEncoderFrame;
    if (start + ASRConstants::secondsPerEncoderFrame > rightStart - overlapSeconds)
      overlapLeft.push_back({i, left[i], start, start + ASRConstants::secondsPerEncoderFrame});
  }
  for (std::size_t j = 0; j < right.size(); ++j) {
    const double start = static_cast<double>(right[j].timestamp) * ASRConstants::secondsPerEncoderFrame;
    if (start < leftEnd + overlapSeconds)
      overlapRight.push_back({j, right[j], start, start + ASRConstants::secondsPerEncoderFrame});
  }
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return midpointCut(left, right, leftEnd, rightStart, spliceSafeTokenIds);
  }

  const double tolerance = overlapSeconds * 0.5;
  const bool useVariants = caseVariantIds && !caseVariantIds->empty();
  auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
    bool same = a.token.token == b.token.token;
    if (!same && useVariants) {
      const auto ca = caseVariantIds->find(a.token.token);
      const auto cb = caseVariantIds->find(b.token.token);
      same = ca != caseVariantIds->end() && cb != caseVariantIds->end() && ca->second == cb->second;
    }
    return same && std::abs(a.start - b.start) < tolerance;
  };

  // Longest diagonal run of matches; the first found wins among equals.
  std::size_t bestI = 0;
  std::size_t bestJ = 0;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
    for (std::size_t j = 0; j < overlapRight.size(); ++j) {
      std::size_t length = 0;
      while (i + length < overlapLeft.size() && j + length < overlapRight.size() &&
             matches(overlapLeft[i + length], overlapRight[j + length])) {
        ++length;
      }
      if (length > bestLength) {
        bestLength = length;
        bestI = i;
        bestJ = j;
      }
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  const std::size_t required = std::max<std::size_t>(3, overlapLeft.size()) / 2;
  if (bestLength >= required) {
    for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestI + k, bestJ + k);
  } else {
    for (const SequenceMatch& match :
         SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches)) {
      pairs.emplace_back(static_cast<std::size_t>(match.leftStartIndex),
                         static_cast<std::size_t>(match.rightStartIndex));
    }
    if (pairs.empty()) return midpointCut(left, right, leftEnd, rightStart, spliceSafeTokenIds);
  }
  return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
}

std::vector<WindowToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<WindowToken> tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
  }
  return tokens;
}

std::vector<WindowToken> ChunkProcessor::collapseSeamWordDuplicates(std::vector<WindowToken> tokens,
                                                                    const TokenVocabulary& vocabulary) const {
  if (vocabulary.empty() || tokens.size() <= 1) return tokens;
  const auto maxGapFrames =
      static_cast<std::int64_t>(std::lround(overlapSeconds / ASRConstants::secondsPerEncoderFrame));

  struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    icu::UnicodeString core;
    std::int64_t startTimestamp = 0;
    bool endsSentence = false;
    bool kept = true;
  };
  std::vector<Word> words;
  std::string text;
  auto finishWord = [&](Word& word) {
    const icu::UnicodeString full = icu::UnicodeString::fromUTF8(text);
    int32_t begin = 0;
    int32_t end = full.length();
    while (begin < end && isPunctuationOrWhiteSpace(full.char32At(begin))) begin += U16_LENGTH(full.char32At(begin));
    while (end > begin && isPunctuationOrWhiteSpace(full.char32At(end - 1))) end -= U16_LENGTH(full.char32At(end - 1));
    word.core = icu::UnicodeString(full, begin, end - begin);
    word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string* piece = pieceOf(vocabulary, tokens[i].token);
    if (words.empty() || (piece && ASRConstants::startsWord(*piece))) {
      if (!words.empty()) finishWord(words.back());
      words.push_back(Word{i, i, {}, tokens[i].timestamp, false, true});
      text.clear();
    }
    words.back().end = i + 1;
    if (piece) {
      std::string_view part = *piece;
      if (part.starts_with(ASRConstants::sentencePieceWordBoundary)) {
        part.remove_prefix(ASRConstants::sentencePieceWordBoundary.size());
      } else if (part.starts_with(' ')) {
        part.remove_prefix(1);
      }
      text.append(part);
    }
  }
  finishWord(words.back());

  std::size_t prev = 0;
  for (std::size_t cur = 1; cur < words.size(); ++cur) {
    Word& p = words[prev];
    Word& c = words[cur];
    const bool repeats = !p.core.isEmpty() && !c.core.isEmpty() && p.core != c.core &&
                         lowerCased(p.core) == lowerCased(c.core) &&
                         (U_GET_GC_MASK(c.core.char32At(0)) & U_GC_L_MASK) != 0 && !p.endsSentence &&
                         c.startTimestamp - p.startTimestamp <= maxGapFrames;
    if (!repeats) {
      prev = cur;
    } else if (c.core != lowerCased(c.core)) {
      c.kept = false;
    } else if (p.core != lowerCased(p.core)) {
      p.kept = false;
      prev = cur;
    } else {
      c.kept = false;
    }
  }

  std::vector<WindowToken> kept;
  kept.reserve(tokens.size());
  for (const Word& word : words) {
    if (word.kept) appendRange(kept, tokens, word.begin, word.end);
  }
  return kept;
}

}  // namespace kestrelvox
