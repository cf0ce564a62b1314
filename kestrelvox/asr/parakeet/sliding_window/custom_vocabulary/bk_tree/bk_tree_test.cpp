#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/bk_tree/bk_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/shared/text/string_utils.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {
namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& text : texts) terms.emplace_back(text);
  return terms;
}

std::vector<std::string> textsOf(const std::vector<BKTree::SearchResult>& results) {
  std::vector<std::string> texts;
  for (const auto& result : results) texts.push_back(result.term.text());
  return texts;
}

TEST(BKTree, SearchesTheDocumentedTreeInStackOrder) {
  const BKTree tree(termsOf({"cat", "bat", "cart", "dog"}));
  EXPECT_EQ(tree.count(), 4u);
  EXPECT_FALSE(tree.isEmpty());
  // cat (1) and bat (1) are found; cart (2 from hat) is visited below bat
  // but not found; dog sits at edge 3 from cat, outside [0, 2].
  const auto results = tree.search("HAT", 1);
  EXPECT_EQ(textsOf(results), (std::vector<std::string>{"cat", "bat"}));
  EXPECT_EQ(results[0].distance, 1);
  EXPECT_EQ(results[0].normalizedText, "cat");
  EXPECT_EQ(textsOf(tree.search("Cart", 0)), (std::vector<std::string>{"cart"}));
}

TEST(BKTree, EmptyTreeAndDuplicates) {
  const BKTree empty(std::vector<CustomVocabularyTerm>{});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_TRUE(empty.search("anything", 3).empty());

  const BKTree tree(termsOf({"Kubernetes", "docker", "kubernetes", "KUBERNETES"}));
  EXPECT_EQ(tree.count(), 4u);
  const auto results = tree.search("kubernets", 1);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    EXPECT_EQ(result.distance, 1);
    EXPECT_EQ(result.normalizedText, "kubernetes");
  }
}

TEST(BKTree, ALongChainOfEqualTermsNeedsNoRecursion) {
  const std::vector<CustomVocabularyTerm> terms(200000, CustomVocabularyTerm("same"));
  std::vector<BKTree::SearchResult> results;
  {
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), terms.size());
    results = tree.search("sane", 1);
  }  // destroyed here
  EXPECT_EQ(results.size(), terms.size());
}

// The tree must find exactly what comparing the query with every term finds.
TEST(BKTree, AgreesWithABruteForceFilter) {
  std::mt19937 random(20261212);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", "\xC3\xA9", "\xC3\x9F", "\xD0\xB6",
                                             "e\xCC\x81", "A", "\xC3\x89"};
  const auto randomWord = [&](int maxLength) {
    std::string word;
    const int length = std::uniform_int_distribution<int>(0, maxLength)(random);
    for (int i = 0; i < length; ++i) {
      word += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    return word;
  };
  for (int round = 0; round < 12; ++round) {
    const int size = std::uniform_int_distribution<int>(1, 300)(random);
    std::vector<std::string> texts;
    for (int i = 0; i < size; ++i) {
      if (!texts.empty() && std::uniform_int_distribution<int>(0, 9)(random) == 0) {
        texts.push_back(texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(random)]);
      } else {
        texts.push_back(randomWord(7));
      }
    }
    const auto terms = termsOf(texts);
    const BKTree tree(terms);
    for (int q = 0; q < 20; ++q) {
      const std::string query = randomWord(8);
      const int bound = q % 4;
      std::vector<std::pair<std::string, int>> expected;
      for (const auto& term : terms) {
        const int distance = StringUtils::levenshteinDistance(lowercased(query), term.textLowercased());
        if (distance <= bound) expected.emplace_back(term.text(), distance);
      }
      std::vector<std::pair<std::string, int>> found;
      for (const auto& result : tree.search(query, bound)) found.emplace_back(result.term.text(), result.distance);
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, expected) << "round " << round << " query '" << query << "' bound " << bound;
    }
  }
}

}  // namespace
}  // namespace kestrelvox
