#include "kestrelvox/tts/shared/phoneme_chunker.h"

#include <algorithm>
#include <cstddef>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::PhonemeChunker {
namespace {

// A cluster is white space when its first code point is.
bool isWhitespaceCluster(const std::string& cluster) {
  const std::u32string scalars = unicodeScalars(cluster);
  return !scalars.empty() && isUnicodeWhitespace(scalars.front());
}

// Clusters [begin, end) without white-space clusters at either end, joined.
void appendTrimmed(const std::vector<std::string>& clusters, const std::vector<bool>& whitespace, std::size_t begin,
                   std::size_t end, std::vector<std::string>& pieces) {
  while (begin < end && whitespace[begin]) ++begin;
  while (end > begin && whitespace[end - 1]) --end;
  if (begin == end) return;
  std::string piece;
  for (std::size_t i = begin; i < end; ++i) piece += clusters[i];
  pieces.push_back(std::move(piece));
}

}  // namespace

const std::unordered_set<std::string>& defaultBoundaryPunctuation() {
  static const std::unordered_set<std::string> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
  return set;
}

std::vector<std::string> chunk(std::string_view text, int maxLength,
                               const std::unordered_set<std::string>& boundaryPunctuation) {
  const std::vector<std::string> clusters = graphemeClusters(text);
  const std::size_t n = clusters.size();
  std::vector<std::string> pieces;
  if (n == 0) return pieces;
  // Below 1 no window could ever advance.
  const std::size_t limit = static_cast<std::size_t>(std::max(maxLength, 1));

  std::vector<bool> whitespace(n);
  for (std::size_t i = 0; i < n; ++i) whitespace[i] = isWhitespaceCluster(clusters[i]);

  if (n <= limit) {
    appendTrimmed(clusters, whitespace, 0, n, pieces);
    return pieces;
  }

  std::size_t start = 0;
  while (start < n && whitespace[start]) ++start;
  while (n - start > limit) {
    const std::size_t windowEnd = start + limit;
    std::size_t cut = windowEnd;
    for (std::size_t i = windowEnd - 1; i > start; --i) {
      if (whitespace[i] || boundaryPunctuation.count(clusters[i]) != 0) {
        cut = i + 1;
        break;
      }
    }
    appendTrimmed(clusters, whitespace, start, cut, pieces);
    start = cut;
    while (start < n && whitespace[start]) ++start;
  }
  if (start < n) appendTrimmed(clusters, whitespace, start, n, pieces);
  return pieces;
}

}  // namespace kestrelvox::PhonemeChunker
