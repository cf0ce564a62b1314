#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "test_support/ctc/rescorer_kit.h"

namespace kestrelvox {
namespace {

using Match = VocabularyRescorer::CandidateMatch;
using test_support::ctc::rescorer_kit::RescorerKit;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::vocabularyOf;

std::vector<std::tuple<std::string, float, int>> summary(const std::vector<Match>& matches) {
  std::vector<std::tuple<std::string, float, int>> out;
  for (const Match& m : matches) out.emplace_back(m.term.text(), m.similarity, m.spanLength);
  return out;
}

class CandidateMatchingTest : public testing::Test {
 protected:
  RescorerKit kit_;
};

TEST_F(CandidateMatchingTest, LinearScanAloneJoinedAndAsPhrase) {
  const VocabularyRescorer rescorer = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"})}));
  EXPECT_EQ(summary(rescorer.findCandidateTermsForWord("kubernetes", {}, 0.5f, std::nullopt)),
            (std::vector<std::tuple<std::string, float, int>>{{"Kubernetes", 1.0f, 1}}));
  // "kuber" + "netes" run together: equal lengths, no penalty.
  const auto split = rescorer.findCandidateTermsForWord("kuber", {"netes"}, 0.5f, std::nullopt);
  ASSERT_FALSE(split.empty());
  EXPECT_EQ(split[0].spanLength, 2);
  EXPECT_FLOAT_EQ(split[0].similarity, 1.0f);

  const VocabularyRescorer phrase = kit_.rescorer(vocabularyOf({term("new york", {"new", "york"})}));
  // Only "new yorke" is compared: not "new" alone, not "newyorke".
  EXPECT_EQ(summary(phrase.findCandidateTermsForWord("new", {"yorke"}, 0.0f, std::nullopt)),
            (std::vector<std::tuple<std::string, float, int>>{
                {"new york", VocabularyRescorer::stringSimilarity("new yorke", "new york"), 2}}));
}

TEST_F(CandidateMatchingTest, ThresholdsOrderAndStops) {
  const VocabularyRescorer strict = kit_.rescorer(
      vocabularyOf({term("abcdefghij", {}, std::nullopt, 0.9f), term("abcdefghiz", {}, std::nullopt, std::nullopt)}));
  // One substitution in ten characters: 0.9 passes 0.9; two give 0.8, below.
  EXPECT_EQ(summary(strict.findCandidateTermsForWord("abcdefghiy", {}, 0.5f, std::nullopt)).size(), 2u);
  const auto dropped = strict.findCandidateTermsForWord("abcdefgxyz", {}, 0.5f, std::nullopt);
  EXPECT_TRUE(std::none_of(dropped.begin(), dropped.end(), [](const Match& m) { return m.term.text() == "abcdefghij"; }));

  // Equal similarity: span 3 before span 1, although the span-3 term comes
  // later in the vocabulary.
  const VocabularyRescorer tie = kit_.rescorer(vocabularyOf({term("abcdef", {}), term("abcdefxyz", {})}));
  const auto same = tie.findCandidateTermsForWord("abcdef", {"x", "yz"}, 0.9f, std::nullopt);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(std::make_tuple(same[0].term.text(), same[0].similarity, same[0].spanLength),
            std::make_tuple(std::string("abcdefxyz"), 1.0f, 3));
  EXPECT_EQ(std::make_tuple(same[1].term.text(), same[1].similarity, same[1].spanLength),
            std::make_tuple(std::string("abcdef"), 1.0f, 1));

  // A joined three-word text under 6 characters is never compared.
  const VocabularyRescorer shortTerm = kit_.rescorer(vocabularyOf({term("abcde", {})}));
  const auto three = shortTerm.findCandidateTermsForWord("ab", {"c", "de"}, 0.0f, std::nullopt);
  EXPECT_TRUE(std::none_of(three.begin(), three.end(), [](const Match& m) { return m.spanLength == 3; }));

  // An empty following word stops the joins there.
  const auto stopped = shortTerm.findCandidateTermsForWord("ab", {"", "cde"}, 0.0f, std::nullopt);
  EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](const Match& m) { return m.spanLength == 1; }));

  // Nothing to match.
  EXPECT_TRUE(shortTerm.findCandidateTermsForWord("", {"abcde"}, 0.0f, std::nullopt).empty());
  EXPECT_TRUE(kit_.rescorer(vocabularyOf({})).findCandidateTermsForWord("abc", {}, 0.0f, std::nullopt).empty());
  VocabularyRescorer emptyTree = kit_.rescorer(vocabularyOf({term("abcde", {})}));
  emptyTree.useBKTree = true;
  emptyTree.bkTree = BKTree(std::vector<CustomVocabularyTerm>{});
  EXPECT_TRUE(emptyTree.findCandidateTermsForWord("abcde", {}, 0.0f, std::nullopt).empty());
}

// For one-word terms of letters only, the tree finds the same one-word
// candidates as the scan. The tree's radius follows the query's length, so
// the misspellings here are no shorter than their terms.
TEST_F(CandidateMatchingTest, TreeSearchAgreesWithTheScanOnSingleWords) {
  std::vector<CustomVocabularyTerm> terms;
  for (const char* text : {"Kubernetes", "kubectl", "docker", "podman", "Kitsune", "grafana", "prometheus",
                           "nginx", "redis", "postgres", "kafka", "Zookeeper", "helm", "istio"}) {
    terms.push_back(term(text, {}));
  }
  VocabularyRescorer scan = kit_.rescorer(vocabularyOf(terms));
  VocabularyRescorer tree = scan;
  tree.useBKTree = true;
  tree.bkTree = BKTree(terms);
  for (const char* word : {"kubernetez", "kubecttl", "dockker", "podmen", "kitsuna", "grafanna", "promethius",
                           "nginxx", "reddis", "postgrez", "kafca", "zookeepar", "halm", "istyo", "cat", "redis"}) {
    for (float minSimilarity : {0.7f, 0.8f, 0.85f}) {
      const auto spanOne = [&](const VocabularyRescorer& r) {
        std::set<std::pair<std::string, float>> out;
        for (const Match& m : r.findCandidateTermsForWord(word, {}, minSimilarity, std::nullopt)) {
          if (m.spanLength == 1) out.emplace(m.term.text(), m.similarity);
        }
        return out;
      };
      EXPECT_EQ(spanOne(tree), spanOne(scan)) << word << " at " << minSimilarity;
    }
  }
}

}  // namespace
}  // namespace kestrelvox
