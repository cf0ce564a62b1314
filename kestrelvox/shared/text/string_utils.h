#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Edit (Levenshtein) distance.
namespace kestrelvox::StringUtils {

// The least number of single-character insertions, deletions and
// substitutions that turn `a` into `b`, counted in user-perceived characters
// (grapheme clusters of the UTF-8 input, found with ICU). Characters compare
// by canonical equivalence (a precomposed accented letter equals the letter
// followed by its combining accent); case matters; nothing else is
// normalised. An empty string's distance to another is the other's
// character count. Never fails.
int levenshteinDistance(std::string_view a, std::string_view b);

// The same over two lists of elements that compare with ==, counted in
// elements. Text elements (std::string, std::string_view, const char*) compare
// by canonical equivalence, so a list of words
// or of grapheme clusters behaves like the string form; a std::vector<char>
// is counted and compared in bytes.
template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b);

namespace detail {

// The classic (m + 1) x (n + 1) distance table, filled row by row from top to
// bottom and each row from left to right; only the previous row is kept,
// which gives the same cell (m, n) in O(n) memory.
template <typename T>
int distance(const std::vector<T>& a, const std::vector<T>& b) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (m == 0) return static_cast<int>(n);
  if (n == 0) return static_cast<int>(m);
  std::vector<int> row(n + 1);
  for (std::size_t j = 0; j <= n; ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= m; ++i) {
    int diagonal = row[0];  // cell (i - 1, j - 1)
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= n; ++j) {
      const int above = row[j];
      const int cost = (a[i - 1] == b[j - 1]) ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[n];
}

// Text elements of both lists as codes that are equal exactly when the
// texts are canonically equivalent.
void canonicalCodes(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                    std::vector<int>& codesA, std::vector<int>& codesB);

template <typename T>
inline constexpr bool isText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                               std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

}  // namespace detail

template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  if constexpr (detail::isText<T>) {
    if (a.empty()) return static_cast<int>(b.size());
    if (b.empty()) return static_cast<int>(a.size());
    const std::vector<std::string_view> textA(a.begin(), a.end());
    const std::vector<std::string_view> textB(b.begin(), b.end());
    std::vector<int> codesA, codesB;
    detail::canonicalCodes(textA, textB, codesA, codesB);
    return detail::distance(codesA, codesB);
  } else {
    return detail::distance(a, b);
  }
}

}  // namespace kestrelvox::StringUtils
