#include "kestrelvox/asr/streaming/nemotron/nemotron_vocabulary_bias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kestrelvox {
namespace vocabulary_bias_test {

using Bias = NemotronVocabularyBias;
const std::string kBiasMark = "\xE2\x96\x81";

std::map<std::int64_t, float> asMap(const std::vector<Bias::Candidate>& candidates) {
  std::map<std::int64_t, float> map;
  for (const Bias::Candidate& candidate : candidates) map.emplace(candidate.tokenId, candidate.boost);
  return map;
}

TEST(NemotronVocabularyBiasTest, ShortSurfacesAndSwitchedOffTermsAreDropped) {
  const std::vector<std::pair<CustomVocabularyTerm, std::vector<std::string>>> cases = {
      {CustomVocabularyTerm("ab"), {}},
      {CustomVocabularyTerm("\xE6\x9D\xB1\xE4\xBA\xAC"), {"\xE6\x9D\xB1\xE4\xBA\xAC"}},
      {CustomVocabularyTerm("a b c"), {"a b c"}},
      {CustomVocabularyTerm("Paris", 0.0f), {}},
      {CustomVocabularyTerm("Paris", -1.0f), {}},
      {CustomVocabularyTerm("Paris", 6.5f, std::vector<std::string>{"Pa ris", "P r", "Pariis"}),
       {"Paris", "Pa ris", "Pariis"}},
  };
  for (const auto& [term, usable] : cases) {
    EXPECT_EQ(Bias::usableSurfaces(term, 4.5f), usable) << term.text();
  }
  EXPECT_EQ(Bias::make({CustomVocabularyTerm("ab"), CustomVocabularyTerm("Paris", 0.0f)}, {{1, kBiasMark + "ab"}}, 4.5f),
            nullptr);
}

TEST(NemotronVocabularyBiasTest, PieceFormsSpellSurfacesLikeTheVocabulary) {
  EXPECT_EQ(Bias::pieceForm("Marigold"), U"\u2581marigold");
  EXPECT_EQ(Bias::pieceForm("  New \t York"), U"\u2581new\u2581york");
  EXPECT_EQ(Bias::pieceForm("\xE6\x9D\xB1\xE4\xBA\xAC tower"), U"\u6771\u4eactower");
  // Composed and decomposed accents spell alike.
  EXPECT_EQ(Bias::pieceForm("Ame\xCC\x81lie"), Bias::pieceForm("Am\xC3\xA9lie"));
}

TEST(NemotronVocabularyBiasTest, CandidatesStartTermsAndFollowTheEmittedText) {
  const std::map<std::int64_t, std::string> pieces = {
      {1, kBiasMark + "m"}, {2, kBiasMark + "ma"}, {3, kBiasMark + "mar"}, {4, "i"}, {5, "gold"},
      {6, "<blank>"},   {7, kBiasMark + "the"}, {8, kBiasMark + "Paris"}, {9, kBiasMark + "paris"},
      {10, "\xE6\x9D\xB1"}, {11, "\xE4\xBA\xAC"}};
  const auto bias = Bias::make({CustomVocabularyTerm("Marigold"), CustomVocabularyTerm("Paris", 6.0f),
                                CustomVocabularyTerm("\xE6\x9D\xB1\xE4\xBA\xAC", 2.0f)},
                               pieces, 4.5f);
  ASSERT_NE(bias, nullptr);
  // A marker and one letter never start a term; both spellings of Paris do;
  // a CJK term starts with its single characters.
  const std::map<std::int64_t, float> fresh = {{2, 4.5f}, {3, 4.5f}, {8, 6.0f}, {9, 6.0f}, {10, 2.0f}};
  EXPECT_EQ(asMap(bias->candidates()), fresh);
  const std::vector<Bias::Candidate>& ordered = bias->candidates();
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(),
                             [](const Bias::Candidate& a, const Bias::Candidate& b) { return a.tokenId < b.tokenId; }));

  bias->observe(3);
  std::map<std::int64_t, float> afterMar = fresh;
  afterMar[4] = 4.5f;
  EXPECT_EQ(asMap(bias->candidates()), afterMar);
  bias->observe(6);  // the blank has no piece and changes nothing
  EXPECT_EQ(asMap(bias->candidates()), afterMar);
  bias->observe(4);
  std::map<std::int64_t, float> afterMari = fresh;
  afterMari[5] = 4.5f;
  EXPECT_EQ(asMap(bias->candidates()), afterMari);
  // Fully emitted: nothing continues it.
  bias->observe(5);
  EXPECT_EQ(asMap(bias->candidates()), fresh);
  bias->observe(10);
  std::map<std::int64_t, float> afterTo = fresh;
  afterTo[11] = 2.0f;
  EXPECT_EQ(asMap(bias->candidates()), afterTo);
  bias->resetMatchState();
  EXPECT_EQ(asMap(bias->candidates()), fresh);
}

}  // namespace vocabulary_bias_test
}  // namespace kestrelvox
