#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"
#include "kestrelvox/shared/base/text_format.h"
#include "test_support/base/capture_log.h"
#include "test_support/ctc/rescorer_kit.h"

namespace kestrelvox {
namespace {

using R = VocabularyRescorer;
using Origin = R::CandidateOrigin;
using Outcome = R::LegacyApplicationOutcome;
using test_support::ctc::TokenPeak;
using test_support::ctc::rescorer_kit::idOf;
using test_support::ctc::rescorer_kit::kUnknown;
using test_support::ctc::rescorer_kit::RescorerKit;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::timeline;
using test_support::ctc::rescorer_kit::vocabularyOf;

// Frames of 1/16 s, so every time below is exact.
constexpr double kSceneFrame = 0.0625;
constexpr float kSceneCbw = 3.0f;

// A transcript of words, each recognized as one token over frames 3k and
// 3k + 1, with frame 3k + 2 silent; `said` are the pieces the audio really
// holds on those frames (at most two, one per frame).
struct SceneWord {
  std::string text;
  std::vector<std::string> said;
};

struct Scene {
  std::string transcript;
  std::vector<TokenTiming> tokens;
  CtcLogProbMatrix matrix;
};

Scene scene(const std::vector<SceneWord>& words) {
  Scene s;
  std::vector<TokenPeak> peaks;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const int first = static_cast<int>(3 * k);
    if (!s.transcript.empty()) s.transcript += ' ';
    s.transcript += words[k].text;
    s.tokens.push_back(TokenTiming{"\xE2\x96\x81" + words[k].text, 0, first * kSceneFrame, (first + 2) * kSceneFrame, 1.0f});
    for (std::size_t j = 0; j < words[k].said.size(); ++j) {
      const std::string& piece = words[k].said[j];
      peaks.push_back(TokenPeak{piece == "<unk>" ? kUnknown : idOf(piece), first + static_cast<int>(j), 0.9f});
    }
  }
  s.matrix = timeline(static_cast<int>(3 * words.size() + 1), peaks);
  return s;
}

R::Config noRescue() {
  R::Config config;
  config.spotterRescueEnabled = false;
  return config;
}

struct Outcomes {
  R::RescoreOutput output;
  R::CandidateEvidenceOutput evidence;
};

Outcomes run(const R& rescorer, const Scene& s, float minSimilarity = 0.5f, double margin = 0.0) {
  return {rescorer.ctcTokenRescore(s.transcript, s.tokens, s.matrix, kSceneFrame, kSceneCbw, margin, minSimilarity),
          rescorer.ctcTokenEvaluateCandidates(s.transcript, s.tokens, s.matrix, kSceneFrame, kSceneCbw, margin, minSimilarity)};
}

const R::CandidateEvidence* findEvidence(const R::CandidateEvidenceOutput& evidence, const std::string& phrase,
                                         std::optional<Origin> origin = std::nullopt) {
  for (const auto& record : evidence.candidates) {
    if (record.basePhrase == phrase && (!origin || record.origin == *origin)) return &record;
  }
  return nullptr;
}

bool anyOrigin(const R::CandidateEvidenceOutput& evidence, Origin origin) {
  return std::any_of(evidence.candidates.begin(), evidence.candidates.end(),
                     [&](const R::CandidateEvidence& record) { return record.origin == origin; });
}

class RescoringSearchTest : public testing::Test {
 protected:
  RescorerKit kit_;
};

TEST_F(RescoringSearchTest, TermCentricOneWordAndCompounds) {
  const R rescorer = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"})}), noRescue());

  // A near miss of one word.
  Outcomes misspelt = run(rescorer, scene({{"we", {}}, {"kubernets,", {"kubernetes"}}, {"daily", {}}}));
  EXPECT_EQ(misspelt.output.text, "we Kubernetes daily");
  ASSERT_EQ(misspelt.output.replacements.size(), 1u);
  EXPECT_EQ(misspelt.output.replacements[0].originalWord, "kubernets,");
  ASSERT_EQ(misspelt.evidence.candidates.size(), 1u);
  const R::CandidateEvidence& one = misspelt.evidence.candidates[0];
  EXPECT_EQ(one.origin, Origin::termCentricSingleWord);
  EXPECT_FLOAT_EQ(one.similarity, 0.9f);
  EXPECT_EQ(one.legacyOutcome, Outcome::applied);
  EXPECT_EQ(one.wordRange, (R::Range{1, 2}));
  EXPECT_EQ(one.tokenRange, (R::Range{1, 2}));
  EXPECT_EQ(one.baseTextUTF8Range, (R::Range{3, 12}));

  // Split in two: the compound of both words.
  Outcomes split = run(rescorer, scene({{"cuber", {"kubernetes"}}, {"netes", {}}}));
  EXPECT_EQ(split.output.text, "Kubernetes");
  const R::CandidateEvidence* compound = findEvidence(split.evidence, "cuber netes");
  ASSERT_NE(compound, nullptr);
  EXPECT_EQ(compound->origin, Origin::termCentricSingleWord);
  EXPECT_FLOAT_EQ(compound->similarity, 0.9f);
  EXPECT_EQ(compound->wordRange, (R::Range{0, 2}));
  EXPECT_EQ(compound->legacyOutcome, Outcome::applied);

  // The next word is the term itself: no compound, "kuber" alone (0.5).
  Outcomes blocked = run(rescorer, scene({{"kuber", {}}, {"kubernetes", {"kubernetes"}}}));
  ASSERT_EQ(blocked.evidence.candidates.size(), 1u);
  EXPECT_EQ(blocked.evidence.candidates[0].basePhrase, "kuber");
  EXPECT_FLOAT_EQ(blocked.evidence.candidates[0].similarity, 0.5f);

  // Terms under four characters get no compounds.
  const R sam = kit_.rescorer(vocabularyOf({term("Sam", {"sam"})}), noRescue());
  EXPECT_TRUE(run(sam, scene({{"sa", {"sam"}}, {"m", {}}})).evidence.candidates.empty());
}

TEST_F(RescoringSearchTest, TermCentricAliasesAndSpanLengths) {
  const R doctor = kit_.rescorer(
      vocabularyOf({term("Dr. Smith", {"dr", "smith"}, std::vector<std::string>{"doctor smith"})}), noRescue());
  Outcomes alias = run(doctor, scene({{"call", {}}, {"doctor", {"dr"}}, {"smith", {"smith"}}, {"now", {}}}));
  EXPECT_EQ(alias.output.text, "call Dr. Smith now");
  const R::CandidateEvidence* record = findEvidence(alias.evidence, "doctor smith");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->origin, Origin::termCentricMultiWord);
  EXPECT_EQ(record->matchedAlias, "doctor smith");
  EXPECT_FLOAT_EQ(record->similarity, 1.0f);
  // Already the term: skipped.
  EXPECT_EQ(findEvidence(run(doctor, scene({{"dr", {"dr"}}, {"smith", {"smith"}}})).evidence, "dr smith"), nullptr);

  // A five-word alias of a two-word term: spans 2 to 4, never 5.
  const R fiveWords = kit_.rescorer(
      vocabularyOf({term("new york", {"new", "york"}, std::vector<std::string>{"one two three four five"})}),
      noRescue());
  Outcomes spans = run(fiveWords, scene({{"one", {}}, {"two", {}}, {"three", {}}, {"four", {}}, {"five", {}}}));
  int longest = 0;
  for (const auto& c : spans.evidence.candidates) longest = std::max(longest, c.wordRange.upperBound - c.wordRange.lowerBound);
  EXPECT_EQ(longest, 4);
  EXPECT_NE(findEvidence(spans.evidence, "one two three four"), nullptr);

  // Every multi-word form of five or more words: the whole term is skipped,
  // its one-word form too.
  const R onlyLong = kit_.rescorer(
      vocabularyOf({term("Kitsune", {"kitsune"}, std::vector<std::string>{"the fox of many tails"})}), noRescue());
  EXPECT_TRUE(run(onlyLong, scene({{"kitsun", {"kitsune"}}})).evidence.candidates.empty());
  const R plain = kit_.rescorer(vocabularyOf({term("Kitsune", {"kitsune"})}), noRescue());
  EXPECT_EQ(run(plain, scene({{"kitsun", {"kitsune"}}})).output.text, "Kitsune");
}

TEST_F(RescoringSearchTest, TermCentricStopwordsShortWordsAndOtherTerms) {
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<SceneWord> words;
    std::vector<std::string> evaluated;
  };
  const Case cases[] = {
      // "the" is 0.75 like "thex" but never replaced.
      {"stopword alone", {term("Thex", {"the"})}, {{"the", {"the"}}}, {}},
      // The compound "theory" (0.71 to "theorem") needs 0.85 with "the" in it...
      {"stopword in a compound", {term("Theorem", {"the"})}, {{"the", {}}, {"ory", {}}}, {}},
      // ...and 0.55 without it.
      {"compound without stopword", {term("Theorem", {"the"})}, {{"thy", {}}, {"ory", {}}}, {"thy ory"}},
      // A short word against a long term needs 0.8: "kitt" is 0.75 to the alias.
      {"short word", {term("Kitsune", {"kitsune"}, std::vector<std::string>{"kitt"})}, {{"kit", {}}}, {}},
      {"short word, exact alias", {term("Kitsune", {"kitsune"}, std::vector<std::string>{"kit!"})}, {{"kit", {}}},
       {"kit"}},
      // Ratio 3/4 is not short: 0.75 passes 0.5.
      {"ratio at 0.75", {term("Kits", {"kit"})}, {{"kit", {}}}, {"kit"}},
      // "kubectl" is 0.6 like "Kubernetes" but is another term.
      {"another term", {term("Kubernetes", {"kubernetes"}), term("kubectl", {"kubectl"})}, {{"kubectl", {}}}, {}},
  };
  for (const Case& c : cases) {
    const R rescorer = kit_.rescorer(vocabularyOf(c.terms), noRescue());
    const Outcomes result = run(rescorer, scene(c.words));
    std::vector<std::string> evaluated;
    for (const auto& record : result.evidence.candidates) evaluated.push_back(record.basePhrase);
    EXPECT_EQ(evaluated, c.evaluated) << c.name;
  }

  const R kit = kit_.rescorer(vocabularyOf({term("Kitsune", {"kitsune"}, std::vector<std::string>{"kit!"})}),
                              noRescue());
  const R::CandidateEvidence record = run(kit, scene({{"kit", {}}})).evidence.candidates.at(0);
  EXPECT_EQ(record.matchedAlias, "kit!");
}

TEST_F(RescoringSearchTest, DebugLinesOnlyInDebugMode) {
  R rescorer = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"}), term("ab", {"a"})}), noRescue());
  const Scene s = scene({{"kubernets", {"kubernetes"}}, {"the", {}}});
  EXPECT_EQ(test_support::captureLog([&] { run(rescorer, s); }), "");
  rescorer.debugMode = true;
  const std::string log = test_support::captureLog([&] { run(rescorer, s); });
  for (const char* line : {"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", "Words: 2, Frames: 7",
                           "Frame duration: 0.0625s", "CBW: 3.0, Margin: 0.0s, MinSimilarity: 0.5",
                           "  Skipping 'ab': too short (2 < 3 chars)", "Final: Kubernetes the", "Replacements: 1",
                           "===========================================\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(RescoringSearchTest, SpotterRescueRunsForSmallVocabulariesOnly) {
  std::vector<CustomVocabularyTerm> terms{term("Kubernetes", {"kubernetes"})};
  for (const char* filler : {"Apple", "Grape", "Dock", "Bee", "Pie", "Torch", "Flow", "Tensor", "Great"}) {
    terms.push_back(term(filler, {lowercasedAscii(filler)}));
  }
  // The recognizer wrote a word nothing like the term; the audio says it.
  const Scene s = scene({{"hello", {}}, {"governess", {"kubernetes"}}, {"world", {}}});
  const Outcomes ten = run(kit_.rescorer(vocabularyOf(terms)), s, 0.7f);
  EXPECT_EQ(ten.output.text, "hello Kubernetes world");
  const R::CandidateEvidence* rescued = findEvidence(ten.evidence, "governess", Origin::spotterRescue);
  ASSERT_NE(rescued, nullptr);
  EXPECT_EQ(rescued->legacyOutcome, Outcome::applied);

  std::vector<CustomVocabularyTerm> eleven = terms;
  eleven.push_back(term("Torchlight", {"torch"}));
  const Outcomes big = run(kit_.rescorer(vocabularyOf(eleven)), s, 0.7f);
  EXPECT_EQ(big.output.text, "hello governess world");
  EXPECT_FALSE(anyOrigin(big.evidence, Origin::spotterRescue));
  const Outcomes disabled = run(kit_.rescorer(vocabularyOf(terms), noRescue()), s, 0.7f);
  EXPECT_FALSE(anyOrigin(disabled.evidence, Origin::spotterRescue));

  // Term-centric candidates first, the rescue's after them; the earlier one
  // wins the tie and the rescue's is superseded.
  const Outcomes both = run(kit_.rescorer(vocabularyOf(terms)), scene({{"kubernets", {"kubernetes"}}}), 0.5f);
  ASSERT_EQ(both.evidence.candidates.size(), 2u);
  EXPECT_EQ(both.evidence.candidates[0].origin, Origin::termCentricSingleWord);
  EXPECT_EQ(both.evidence.candidates[0].legacyOutcome, Outcome::applied);
  EXPECT_EQ(both.evidence.candidates[1].origin, Origin::spotterRescue);
  EXPECT_EQ(both.evidence.candidates[1].candidateID, 1);
  EXPECT_EQ(both.evidence.candidates[1].legacyOutcome, Outcome::supersededByOverlap);
}

TEST_F(RescoringSearchTest, SpotterRescueWordMapping) {
  const R rescorer = kit_.rescorer(vocabularyOf({term("Kubernetes", {"kubernetes"})}));
  const std::vector<R::WordTiming> words{{"first", 0.80, 1.19, std::nullopt}, {"second", 1.51, 1.80, std::nullopt}};
  EXPECT_EQ(rescorer.wordIndices(words, 1.20, 1.50, 0.5), (std::vector<int>{1}));
  const auto nearest = R::nearestWord(words, 1.35);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->index, 1);
  EXPECT_NEAR(nearest->delta, 0.305, 1e-9);
  EXPECT_TRUE(rescorer.wordIndices({{"far", 4.0, 4.4, std::nullopt}}, 5.0, 5.2, 0.5).empty());
  EXPECT_TRUE(rescorer.wordIndices(words, 1.5, 1.5, 0.5).empty());
  EXPECT_FALSE(R::nearestWord({}, 1.0).has_value());
  // Touching at an instant counts; the first run of consecutive words wins.
  EXPECT_EQ(rescorer.wordIndices(words, 1.19, 1.51, 0.5), (std::vector<int>{0, 1}));
}

TEST_F(RescoringSearchTest, SpotterRescueFilters) {
  R::Config floor04;
  floor04.spotterRescueMinSimilarity = 0.4f;
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    R::Config config;
    std::vector<SceneWord> words;
    // The rescue's phrases, in evaluation order.
    std::vector<std::string> rescued;
  };
  const auto tensorflow = term("TensorFlow", {"tensor", "flow"});
  const auto kubernetes = term("Kubernetes", {"kubernetes"});
  const Case cases[] = {
      {"five words", {tensorflow}, {}, {{"a1", {"tensor"}}, {"a2", {}}, {"a3", {}}, {"a4", {}}, {"a5", {"flow"}}}, {}},
      {"four words", {tensorflow}, {}, {{"a1", {"tensor"}}, {"a2", {}}, {"a3", {}}, {"a4", {"flow"}}},
       {"a1 a2 a3 a4"}},
      // Two entries of one term (same lower-cased text) detected on the same
      // word: evaluated once.
      {"one term twice", {kubernetes, term("kubernetes", {"kubernetes"})}, {}, {{"zzzzzzzzzz", {"kubernetes"}}},
       {"zzzzzzzzzz"}},
      {"all stopwords", {kubernetes}, {}, {{"to", {"kubernetes"}}, {"be", {"kubernetes"}}}, {}},
      {"not all stopwords", {tensorflow}, {}, {{"to", {"tensor"}}, {"bee", {"flow"}}}, {"to bee"}},
      {"one stopword", {kubernetes}, {}, {{"be", {"kubernetes"}}}, {}},
      {"an alias", {term("Kubernetes", {"kubernetes"}, std::vector<std::string>{"kay"})}, {}, {{"kay", {"kubernetes"}}},
       {}},
      {"default floor", {kubernetes}, {}, {{"kubzzzzzzz", {"kubernetes"}}}, {"kubzzzzzzz"}},
      {"floor 0.4 over 0.3", {kubernetes}, floor04, {{"kubzzzzzzz", {"kubernetes"}}}, {}},
      {"term's own 0.6 over 0.5", {term("Kubernetes", {"kubernetes"}, std::nullopt, 0.6f)}, {},
       {{"kubezzzzzz", {"kubernetes"}}}, {}},
  };
  for (const Case& c : cases) {
    const R rescorer = kit_.rescorer(vocabularyOf(c.terms), c.config);
    const Outcomes result = run(rescorer, scene(c.words), 0.95f);
    std::vector<std::string> rescued;
    for (const auto& record : result.evidence.candidates) {
      if (record.origin == Origin::spotterRescue) rescued.push_back(record.basePhrase);
    }
    EXPECT_EQ(rescued, c.rescued) << c.name;
  }
}

R wordCentric(const RescorerKit& kit, std::vector<CustomVocabularyTerm> terms, bool tree) {
  R rescorer = kit.rescorer(vocabularyOf(terms));
  rescorer.useBKTree = true;
  if (tree) rescorer.bkTree = BKTree(terms);
  return rescorer;
}

TEST_F(RescoringSearchTest, WordCentricFiltersAndOrigins) {
  // What the linear scan evaluates; the tree answers other queries (the
  // term's lower-cased text, bounded radii), so it is checked only for
  // the records' origin and alias.
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<SceneWord> words;
    std::vector<std::string> evaluated;
  };
  const Case cases[] = {
      // "K.I.T.S.U" normalizes to "kitsu": "kits" (0.8, ratio 4/9) passes the
      // raised 0.8, "kitx" (0.6) does not.
      {"short word at 0.8", {term("K.I.T.S.U", {"kit"})}, {{"kits", {}}}, {"kits"}},
      {"short word at 0.6", {term("K.I.T.S.U", {"kit"})}, {{"kitx", {}}}, {}},
      // A phrase of 0.7 with "of" needs 0.85; without a stopword 0.55.
      {"stopword in a phrase", {term("part of it", {"a"})}, {{"part", {}}, {"of", {}}}, {}},
      {"phrase without stopword", {term("part xy it", {"a"})}, {{"part", {}}, {"xy", {}}}, {"part xy"}},
      {"another term", {term("Kubernetes", {"kubernetes"}), term("kubectl", {"kubectl"})}, {{"kubectl", {}}}, {}},
      // A word of punctuation ends the words offered to the one before it:
      // no compound, each half alone (0.5).
      {"punctuation word", {term("Kubernetes", {"kubernetes"}, std::vector<std::string>{"k8s"})},
       {{"kuber", {}}, {"!!!", {}}, {"netes", {}}}, {"kuber", "netes"}},
      {"no punctuation word", {term("Kubernetes", {"kubernetes"}, std::vector<std::string>{"k8s"})},
       {{"kuber", {}}, {"netes", {}}}, {"kuber netes", "kuber", "netes"}},
  };
  for (const Case& c : cases) {
    for (bool tree : {false, true}) {
      const Outcomes result = run(wordCentric(kit_, c.terms, tree), scene(c.words));
      std::vector<std::string> evaluated;
      for (const auto& record : result.evidence.candidates) {
        evaluated.push_back(record.basePhrase);
        EXPECT_EQ(record.origin, Origin::wordCentric) << c.name;
        EXPECT_EQ(record.matchedAlias, std::nullopt) << c.name;
      }
      if (!tree) {
        EXPECT_EQ(evaluated, c.evaluated) << c.name;
      }
    }
  }

  // The tree's radius comes from the lowest threshold of all: 0.6 of the
  // second term, below the argument 0.65, reaches two edits in five letters.
  const R floor = wordCentric(kit_, {term("zzzzzzz", {"a"}, std::nullopt, 0.7f), term("abcde", {"a"}, std::nullopt, 0.6f)},
                              true);
  EXPECT_NE(findEvidence(run(floor, scene({{"abxye", {}}}), 0.65f).evidence, "abxye"), nullptr);
}

TEST_F(RescoringSearchTest, WordCentricAndTermCentricAgreeOnSingleWords) {
  const std::vector<CustomVocabularyTerm> terms{term("Kubernetes", {"kubernetes"}), term("kubectl", {"kubectl"}),
                                                term("Kitsune", {"kitsune"}), term("pytorch", {"pytorch"})};
  const Scene s = scene({{"we", {}},
                         {"Kubernets", {"kubernetes"}},
                         {"and", {}},
                         {"kubectll", {"kubectl"}},
                         {"with", {}},
                         {"pytorc", {"pytorch"}},
                         {"kitsun", {"<unk>"}}});
  const R termCentric = kit_.rescorer(vocabularyOf(terms), noRescue());
  const Outcomes expected = run(termCentric, s);
  EXPECT_EQ(expected.output.text, "we Kubernetes and kubectl with pytorch kitsun");
  for (bool tree : {false, true}) {
    const Outcomes actual = run(wordCentric(kit_, terms, tree), s);
    EXPECT_EQ(actual.output.text, expected.output.text) << tree;
    EXPECT_EQ(actual.output.replacements.size(), expected.output.replacements.size()) << tree;
  }
}

}  // namespace
}  // namespace kestrelvox
