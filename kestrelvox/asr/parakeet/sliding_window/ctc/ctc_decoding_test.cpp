#include "kestrelvox/asr/parakeet/sliding_window/ctc/ctc_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>


namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Frames = std::vector<std::vector<float>>;
using Ids = std::vector<std::int64_t>;

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Natural logs of the given probabilities.
std::vector<float> logs(std::initializer_list<double> probabilities) {
  std::vector<float> frame;
  for (const double p : probabilities) frame.push_back(p > 0 ? static_cast<float>(std::log(p)) : kMinusInfinity);
  return frame;
}

// A frame of `tokens` values whose largest is at `best`.
std::vector<float> peakAt(std::size_t best, std::size_t tokens = 3) {
  std::vector<float> frame(tokens, -2.0f);
  frame[best] = -0.1f;
  return frame;
}

std::vector<CtcBeam> hypotheses(const Frames& frames, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                                int beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                int tokenCandidates) {
  std::vector<std::span<const float>> rows(frames.begin(), frames.end());
  return detail::ctcBeamSearchHypotheses(rows, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                                         tokenCandidates);
}

// Token a (id 0) starts a word, b (id 1) continues one; 2 is the blank.
const CtcVocabulary kAB = {{0, "\u2581a"}, {1, "b"}};

TEST(CtcDecoding, TokenIdsToText) {
  const CtcVocabulary vocabulary = {{1, "\u2581hello"}, {2, "\u2581wor"}, {3, "ld"}, {4, "\u2581"}, {5, "\ttab"}};
  struct Case {
    Ids ids;
    const char* text;
  };
  const Case cases[] = {
      {{1, 2, 3}, "hello world"},
      {{1, 99, 2, 3}, "hello world"},  // no entry, no text
      {{4, 1, 4}, "hello"},            // a lone mark is a space, trimmed at the ends
      {{1, 4, 2}, "hello  wor"},
      {{5, 1, 5}, "tab hello\ttab"},
      {{4}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
}

TEST(CtcDecoding, GreedyCollapsesRepeatsAndDropsBlanks) {
  struct Case {
    Frames frames;
    const char* text;
  };
  const Case cases[] = {
      {{peakAt(0), peakAt(0), peakAt(2), peakAt(0), peakAt(1), peakAt(1)}, "a ab"},
      {{peakAt(0), peakAt(0), peakAt(0)}, "a"},
      {{{0.5f, 0.5f, 0.1f}}, "a"},                 // equal maxima: the lower id
      {{peakAt(0), {}, peakAt(0)}, "a"},           // an empty frame keeps the previous id
      {{peakAt(1), peakAt(2), {-1.0f}}, "b a"},    // a short frame is compared within itself
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ctcGreedyDecode(c.frames, kAB, 2), c.text);
}

TEST(CtcDecoding, BeamSearchFollowsTheMostProbablePrefixes) {
  struct Case {
    const char* name;
    Frames frames;
    int beamWidth;
    int tokenCandidates;
    const char* text;
  };
  const Case cases[] = {
      {"one frame above the blank", {logs({0.6, 0.1, 0.3})}, 4, 2, "a"},
      {"one frame below the blank", {logs({0.3, 0.1, 0.6})}, 4, 2, ""},
      {"a repeat without a blank merges", {logs({0.9, 0.0, 0.1}), logs({0.9, 0.0, 0.1})}, 4, 2, "a"},
      {"a blank keeps a repeat apart",
       {logs({0.98, 0.01, 0.01}), logs({0.01, 0.01, 0.98}), logs({0.98, 0.01, 0.01})}, 4, 2, "a a"},
      // "" leads after each frame (0.6 and 0.36), but "a" gathers 0.64 over its
      // three paths: beam 1 keeps only the leader.
      {"wide beam", {logs({0.4, 0.0, 0.6}), logs({0.4, 0.0, 0.6})}, 4, 2, "a"},
      {"beam of one", {logs({0.4, 0.0, 0.6}), logs({0.4, 0.0, 0.6})}, 1, 2, ""},
      {"no frames", {}, 4, 2, ""},
      {"empty first frame", {{}, logs({0.9, 0.05, 0.05})}, 4, 2, ""},
      {"beam 0", {logs({0.9, 0.05, 0.05})}, 0, 2, ""},
      {"no candidates", {logs({0.9, 0.05, 0.05})}, 4, 0, ""},
      {"negative widths", {logs({0.9, 0.05, 0.05})}, -3, -1, ""},
      // NaN ranks below every number; here "" and "ba" tie at -1, and "" comes first.
      {"NaN scores", {{NAN, 0.0f, -1.0f}, {-1.0f, NAN, 0.0f}}, 4, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ctcBeamSearch(c.frames, kAB, nullptr, c.beamWidth, 0, 0, 2, c.tokenCandidates), c.text) << c.name;
  }
}

TEST(CtcDecoding, PathsToOnePrefixAddUpAndScoreTheirWordOnce) {
  ARPALanguageModel lm;
  lm.unigrams["a"] = {-1.5f, 0};
  const Frames frames = {logs({0.5, 0.0, 0.5}), logs({0.5, 0.0, 0.5})};
  const auto beams = hypotheses(frames, kAB, &lm, 8, 0.5f, 2.0f, 2, 2);
  ASSERT_FALSE(beams.empty());
  const CtcBeam& best = beams.front();
  EXPECT_EQ(best.prefix, Ids{0});
  EXPECT_NEAR(best.totalAcoustic(), std::log(0.75), 1e-6);  // a-a, a-blank and blank-a
  EXPECT_FLOAT_EQ(best.lmScore, 2.0f + 0.5f * -1.5f);
  EXPECT_EQ(best.wordPieces, std::vector<std::string>{"a"});
  EXPECT_FALSE(best.prevWord.has_value());
}

TEST(CtcDecoding, LanguageModelScoresEachWordAfterThePreviousOne) {
  const CtcVocabulary vocabulary = {{0, "\u2581the"}, {1, "\u2581cat"}};
  ARPALanguageModel lm;
  lm.unigrams["the"] = {-1.0f, -0.5f};
  lm.unigrams["cat"] = {-2.0f, 0};
  lm.bigrams["the"]["cat"] = {-0.3f, 0};
  const Frames frames = {logs({0.9, 0.05, 0.05}), logs({0.05, 0.9, 0.05})};
  const auto beams = hypotheses(frames, vocabulary, &lm, 8, 0.5f, 2.0f, 2, 2);
  ASSERT_FALSE(beams.empty());
  const CtcBeam& best = beams.front();
  EXPECT_EQ(best.prefix, (Ids{0, 1}));
  // "the" with no previous word when "▁cat" arrives; "cat" after "the" at the end.
  const float the = 0.0f + (2.0f + 0.5f * -1.0f);
  EXPECT_FLOAT_EQ(best.lmScore, the + (2.0f + 0.5f * -0.3f));
  EXPECT_EQ(best.prevWord, "the");
  EXPECT_EQ(best.wordPieces, std::vector<std::string>{"cat"});
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 0.5f, 2.0f, 2, 2), "the cat");
}

// A frame shorter than the first lacks values, which count as minus
// infinity, also for the blank.
TEST(CtcDecoding, ShortFramesReadMissingValuesAsMinusInfinity) {
  const Frames shortFrames = {logs({0.5, 0.2, 0.3}), logs({0.9})};
  const Frames padded = {logs({0.5, 0.2, 0.3}), {std::log(0.9f), kMinusInfinity, kMinusInfinity}};
  const auto fromShort = hypotheses(shortFrames, kAB, nullptr, 8, 0, 0, 2, 2);
  const auto fromPadded = hypotheses(padded, kAB, nullptr, 8, 0, 0, 2, 2);
  ASSERT_EQ(fromShort.size(), fromPadded.size());
  for (std::size_t i = 0; i < fromShort.size(); ++i) {
    EXPECT_EQ(fromShort[i].prefix, fromPadded[i].prefix);
    EXPECT_EQ(fromShort[i].totalAcoustic(), fromPadded[i].totalAcoustic());
  }
}

// Arrays are read through their strides and element type, so every layout
// decodes like the list of frames.
TEST(CtcDecoding, ArraysOfAnyLayoutDecodeLikeTheFrames) {
  const Frames frames = {logs({0.7, 0.2, 0.1}), logs({0.2, 0.1, 0.7}), logs({0.1, 0.7, 0.2}), logs({0.1, 0.8, 0.1})};
  const std::int64_t T = 4, V = 3;
  const auto fill = [&](const ml::MultiArray& array) {
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t v = 0; v < V; ++v) array.setValue({0, t, v}, frames[t][v]);
    }
    return array;
  };
  const ml::MultiArray layouts[] = {
      fill(ml::MultiArray::make({1, T, V}, ml::DataType::float32)),
      fill(ml::MultiArray::make({1, T, V}, ml::DataType::float32, {T * (V + 2), V + 2, 1})),  // padded rows
      fill(ml::MultiArray::make({1, T, V}, ml::DataType::float32, {T * V, 1, T})),            // token-major
      fill(ml::MultiArray::make({1, T, V}, ml::DataType::float16)),
      fill(ml::MultiArray::make({1, T, V}, ml::DataType::float64)),
  };
  const std::string greedy = ctcGreedyDecode(frames, kAB, 2);
  const std::string beam = ctcBeamSearch(frames, kAB, nullptr, 4, 0, 0, 2, 3);
  EXPECT_EQ(greedy, "ab");
  EXPECT_EQ(beam, "ab");
  for (const ml::MultiArray& array : layouts) {
    EXPECT_EQ(ctcGreedyDecode(array, kAB, 2), greedy) << array.debugDescription();
    EXPECT_EQ(ctcBeamSearch(array, kAB, nullptr, 4, 0, 0, 2, 3), beam) << array.debugDescription();
  }
  const ml::MultiArray flat = ml::MultiArray::make({T, V}, ml::DataType::float32);
  EXPECT_EQ(ctcGreedyDecode(flat, kAB, 2), "");
  EXPECT_EQ(ctcBeamSearch(flat, kAB, nullptr, 4, 0, 0, 2, 3), "");
}

// With a beam wide enough to keep every prefix, the search is exact: each
// prefix's probability is the sum over all alignments that collapse to it.
TEST(CtcDecoding, WideBeamMatchesBruteForceOverAllAlignments) {
  struct Case {
    std::size_t tokens;
    std::size_t frames;
    std::int64_t blankId;
    unsigned seed;
  };
  const Case cases[] = {{3, 4, 2, 1}, {3, 6, 0, 2}, {4, 5, 3, 3}, {5, 4, 1, 4}, {2, 8, 1, 5}};
  for (const Case& c : cases) {
    std::mt19937 generator(c.seed);
    std::normal_distribution<double> logit(0.0, 1.5);
    Frames frames;
    for (std::size_t t = 0; t < c.frames; ++t) {
      std::vector<double> values(c.tokens);
      double sum = 0;
      for (double& value : values) sum += std::exp(value = logit(generator));
      std::vector<float> frame;
      for (const double value : values) frame.push_back(static_cast<float>(value - std::log(sum)));
      frames.push_back(frame);
    }

    std::map<Ids, double> expected;
    std::vector<std::size_t> path(c.frames, 0);
    for (bool more = true; more;) {
      Ids prefix;
      double probability = 1;
      std::int64_t previous = -1;
      for (std::size_t t = 0; t < c.frames; ++t) {
        const auto token = static_cast<std::int64_t>(path[t]);
        probability *= std::exp(static_cast<double>(frames[t][path[t]]));
        if (token != c.blankId && token != previous) prefix.push_back(token);
        previous = token;
      }
      expected[prefix] += probability;
      more = false;
      for (std::size_t t = 0; t < c.frames && !more; ++t) {
        if (++path[t] < c.tokens) {
          more = true;
        } else {
          path[t] = 0;
        }
      }
    }

    CtcVocabulary vocabulary;
    for (std::size_t v = 0; v < c.tokens; ++v) vocabulary[static_cast<std::int64_t>(v)] = std::string(1, 'a' + v);
    auto beams = hypotheses(frames, vocabulary, nullptr, 1 << 20, 0, 0, c.blankId, static_cast<int>(c.tokens));
    // A repeat extended from a hypothesis without a blank ending makes an
    // entry of probability zero; no alignment gives its prefix.
    std::erase_if(beams, [](const CtcBeam& beam) { return beam.totalAcoustic() == kMinusInfinity; });
    ASSERT_EQ(beams.size(), expected.size()) << c.seed;
    for (const CtcBeam& beam : beams) {
      ASSERT_TRUE(expected.contains(beam.prefix)) << c.seed;
      EXPECT_NEAR(beam.totalAcoustic(), std::log(expected.at(beam.prefix)), 1e-4) << c.seed;
    }
    const auto best = std::max_element(expected.begin(), expected.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(beams.front().prefix, best->first) << c.seed;
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 1 << 20, 0, 0, c.blankId, static_cast<int>(c.tokens)),
              decodeCtcTokenIds(best->first, vocabulary))
        << c.seed;
  }
}

}  // namespace
}  // namespace kestrelvox
