#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_asr_error.h"
#include "kestrelvox/asr/cohere/cohere_pipeline.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/offline_asr/synthetic_cohere.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Pipeline = CoherePipeline;
using test_support::offline_asr::SyntheticCohere;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kDecoderLanguage = CohereAsrConfig::Language::english;
constexpr std::int64_t kDecoderFrames = 438;

// Frame j carries `first` + j: every frame is a run of its own.
std::vector<int> distinctFrameTokens(int first) {
  std::vector<int> tokens(kDecoderFrames);
  std::iota(tokens.begin(), tokens.end(), first);
  return tokens;
}

// Frames carrying `runs` one run each, the last filling the rest.
std::vector<int> runsOf(const std::vector<int>& runs) {
  std::vector<int> tokens(kDecoderFrames, runs.back());
  for (std::size_t i = 0; i < runs.size(); ++i) tokens[i] = runs[i];
  return tokens;
}

std::vector<double> valuesOf(const ml::MultiArray& array) { return array.toDoubleVector(); }

class CohereDecoderTest : public ::testing::Test {
 protected:
  CoherePipeline::LoadedModels load(const SyntheticCohere& kit) { return kit.load(folder_.path() / "models"); }

  std::vector<std::int32_t> decode(const SyntheticCohere& kit, const std::vector<int>& frameTokens,
                                   std::int64_t validFrames, std::int64_t maxNewTokens, float repetitionPenalty = 1.0f,
                                   std::int64_t noRepeatNgram = 0) {
    const auto models = load(kit);
    return Pipeline::decodeCacheExternal(SyntheticCohere::encoderOutput(frameTokens), validFrames, kDecoderLanguage,
                                         maxNewTokens, repetitionPenalty, noRepeatNgram, models.decoder,
                                         Pipeline::usesStaticSelfMask(kit.options().variant));
  }

  test_support::TemporaryDirectory folder_;
};

TEST_F(CohereDecoderTest, EndTokenChosenRightAfterThePromptGivesNoIds) {
  SyntheticCohere kit;
  EXPECT_TRUE(decode(kit, runsOf({CohereAsrConfig::SpecialTokens::eosToken}), kDecoderFrames, 50).empty());
  // The prompt steps chose 3 as well; only the choice at step 9 counts.
  EXPECT_EQ(kit.decoderProgram().callCount(), 10);
}

TEST_F(CohereDecoderTest, StepLimitFollowsMaxNewTokensAndTheCachePositions) {
  const std::vector<int> tokens = distinctFrameTokens(200);
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const std::int64_t tiny = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t maxNewTokens;
    int steps;
    std::size_t ids;
  } cases[] = {
      // The id chosen at the last step is kept although it is never fed.
      {0, 10, 1},
      {1, 11, 2},
      {97, 107, 98},
      {98, 108, 99},
      {1000, 108, 99},
      {huge, 108, 99},
      {-5, 5, 0},
      {-10, 0, 0},
      // No step limit below 1 runs a prediction (or loops without end).
      {-11, 0, 0},
      {tiny, 0, 0},
  };
  for (const auto& c : cases) {
    SyntheticCohere kit;
    const auto ids = decode(kit, tokens, kDecoderFrames, c.maxNewTokens);
    EXPECT_EQ(kit.decoderProgram().callCount(), c.steps) << c.maxNewTokens;
    ASSERT_EQ(ids.size(), c.ids) << c.maxNewTokens;
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 200 + static_cast<int>(i)) << c.maxNewTokens;
  }
}

TEST_F(CohereDecoderTest, CrossMaskOpensTheValidFramesOnceForTheWholeCall) {
  const struct {
    std::int64_t valid;
    std::int64_t open;
  } cases[] = {{kDecoderFrames, kDecoderFrames}, {5000, kDecoderFrames}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SyntheticCohere kit;
    const auto ids = decode(kit, distinctFrameTokens(200), c.valid, 200);
    EXPECT_EQ(static_cast<std::int64_t>(ids.size()), std::min<std::int64_t>(c.open, 99)) << c.valid;
    const auto calls = kit.decoderProgram().calls();
    ASSERT_FALSE(calls.empty());
    const ml::MultiArray mask = calls.front().inputs.multiArray("cross_attention_mask");
    EXPECT_EQ(mask.shape(), (ml::Shape{1, 1, 1, kDecoderFrames}));
    EXPECT_EQ(mask.dataType(), ml::DataType::float16);
    const std::vector<double> values = valuesOf(mask);
    for (std::int64_t j = 0; j < kDecoderFrames; ++j) {
      EXPECT_EQ(values[static_cast<std::size_t>(j)], j < c.open ? 0.0 : -10000.0) << c.valid << " frame " << j;
    }
    for (const auto& call : calls) EXPECT_EQ(call.inputs.multiArray("cross_attention_mask"), mask);
  }
}

TEST_F(CohereDecoderTest, MasksInEveryElementType) {
  for (const ml::DataType type : {ml::DataType::float16, ml::DataType::float32, ml::DataType::float64}) {
    const ml::MultiArray cross = Pipeline::buildCrossAttentionMask(6, 2, type);
    EXPECT_EQ(cross.dataType(), type);
    EXPECT_THAT(valuesOf(cross), ElementsAre(0, 0, -10000, -10000, -10000, -10000));

    const ml::MultiArray growing = Pipeline::buildSelfAttentionMask(4, false, type);
    EXPECT_EQ(growing.shape(), (ml::Shape{1, 1, 1, 5}));
    EXPECT_THAT(valuesOf(growing), ElementsAre(0, 0, 0, 0, 0));

    for (const std::int64_t step : {0, 9, 107}) {
      const ml::MultiArray fixed = Pipeline::buildSelfAttentionMask(step, true, type);
      EXPECT_EQ(fixed.shape(), (ml::Shape{1, 1, 1, 108}));
      const std::vector<double> values = valuesOf(fixed);
      for (std::int64_t p = 0; p < 108; ++p) {
        EXPECT_EQ(values[static_cast<std::size_t>(p)], p <= step ? 0.0 : -10000.0) << "step " << step;
      }
    }
  }
}

TEST_F(CohereDecoderTest, BothVariantsAndCacheTypesDecodeTheSameIds) {
  const std::vector<int> tokens = runsOf({300, 301, 300, 302, 303});
  const std::vector<std::int32_t> expected{300, 301, 300, 302, 303};
  const struct {
    const char* what;
    SyntheticCohere::Options options;
    bool float16Logits = false;
    bool stridedOutputs = false;
  } cases[] = {
      {"v2, float16 caches", {}},
      {"v1, float16 caches", {.variant = Pipeline::DecoderVariant::v1}},
      {"v2, float32 caches", {.cacheType = ml::DataType::float32}},
      {"v1, float32 caches", {.variant = Pipeline::DecoderVariant::v1, .cacheType = ml::DataType::float32}},
      {"float16 logits", {}, true},
      {"padded outputs", {}, false, true},
  };
  for (const auto& c : cases) {
    SyntheticCohere kit(c.options);
    kit.decoderProgram().setFloat16Outputs(c.float16Logits);
    kit.decoderProgram().setStridedOutputs(c.stridedOutputs);
    // The kit refuses caches and masks of another type or shape, and self
    // masks that do not fit its variant and step.
    EXPECT_EQ(decode(kit, tokens, kDecoderFrames, 50), expected) << c.what;
    const auto calls = kit.decoderProgram().calls();
    ASSERT_EQ(calls.size(), 15u) << c.what;
    EXPECT_EQ(calls[3].inputs.multiArray("attention_mask").shape().back(),
              c.options.variant == Pipeline::DecoderVariant::v2 ? 108 : 4)
        << c.what;
  }
}

TEST_F(CohereDecoderTest, CachesAreTheDecoderOutputsOfThePreviousStep) {
  SyntheticCohere kit;
  ASSERT_EQ(decode(kit, runsOf({300, 301, 302}), kDecoderFrames, 50), (std::vector<std::int32_t>{300, 301, 302}));
  const auto calls = kit.decoderProgram().calls();
  const auto produced = kit.producedKeyCaches();
  ASSERT_EQ(calls.size(), 13u);
  ASSERT_EQ(produced.size(), calls.size());
  const ml::MultiArray firstValueCache = calls[0].inputs.multiArray("v_cache_7");
  std::vector<double> zero = valuesOf(calls[0].inputs.multiArray("k_cache_0"));
  EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](double v) { return v == 0.0; }));
  for (std::size_t n = 1; n < calls.size(); ++n) {
    // The same arrays, not copies of them.
    EXPECT_EQ(calls[n].inputs.multiArray("k_cache_0"), produced[n - 1]) << n;
    EXPECT_EQ(calls[n].inputs.multiArray("v_cache_7"), firstValueCache) << n;
    EXPECT_EQ(calls[n].inputs.multiArray("position_id").value(0), static_cast<double>(n));
  }
}

// NaN never won the choice, so a decoder answering NaN still wrote tokens: a
// NaN or +infinity among the logits is refused by name at the step it comes;
// -infinity is a token ruled out.
TEST_F(CohereDecoderTest, NonFiniteLogitsFailNamingTheOutput) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SyntheticCohere kit;
    kit.decoderProgram().overwriteOutputElement("logits", 7, bad);
    if (bad < 0) {
      EXPECT_NO_THROW(decode(kit, runsOf({300}), kDecoderFrames, 10));
      continue;
    }
    try {
      decode(kit, runsOf({300}), kDecoderFrames, 10);
      ADD_FAILURE() << bad << ": no error";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
      EXPECT_STREQ(error.what(), "Decoding failed: Cohere decoder output logits holds a value that is not finite at "
                                 "index 7");
    }
    EXPECT_EQ(kit.decoderProgram().callCount(), 1) << bad;
  }
}

// The runtime names the first output the model declares and left out.
TEST_F(CohereDecoderTest, MissingOutputsFailNamingTheFirst) {
  const struct {
    std::vector<std::string> omitted;
    std::string first;
  } cases[] = {
      {{"logits"}, "logits"},
      {{"v_cache_5_out"}, "v_cache_5_out"},
      {{"k_cache_0_out"}, "k_cache_0_out"},
      {{"v_cache_6_out", "k_cache_2_out"}, "k_cache_2_out"},
  };
  for (const auto& c : cases) {
    SyntheticCohere kit;
    for (const auto& name : c.omitted) kit.decoderProgram().omitOutput(name);
    try {
      decode(kit, runsOf({300}), kDecoderFrames, 10);
      ADD_FAILURE() << "no failure for " << c.first;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(error.what(), "Model cohere_decoder_cache_external_v2.mlmodelc: the prediction did not produce output '" +
                                  c.first + "'");
    }
    EXPECT_EQ(kit.decoderProgram().callCount(), 1) << c.first;
  }
}

TEST_F(CohereDecoderTest, ConstraintsSeeTheIdFedAtTheCurrentStep) {
  // The decoder proposes 200 201 200 201 202. After 200, 201, 200 the id fed
  // is 200, and (200, 201) already occurred: a history without the id just
  // fed would look up (201, ·) and let the bigram repeat.
  SyntheticCohere kit;
  EXPECT_THAT(decode(kit, runsOf({200, 201, 200, 201, 202}), kDecoderFrames, 50, 1.0f, 2),
              ElementsAre(200, 201, 200, 0, 202));

  // The prompt is part of the history: English's language id 62 is banned
  // with single-id n-grams, and the lowest id wins among the equal rest.
  SyntheticCohere other;
  EXPECT_THAT(decode(other, runsOf({62, 300}), kDecoderFrames, 50, 1.0f, 1), ElementsAre(0, 300));
}

TEST(CohereDecoderConstraintsTest, RepetitionPenalty) {
  const std::vector<std::int32_t> history{1, 2, 1, -1, 99};
  const struct {
    float penalty;
    std::vector<float> expected;
  } cases[] = {
      // Each seen id once, however often it occurs; ids outside the scores
      // are ignored.
      {2.0f, {7.0f, 1.5f, -2.0f, 5.0f, 0.0f}},
      {1.0f, {7.0f, 3.0f, -1.0f, 5.0f, 0.0f}},
      {0.5f, {7.0f, 6.0f, -0.5f, 5.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    std::vector<float> scores{7.0f, 3.0f, -1.0f, 5.0f, 0.0f};
    Pipeline::applyRepetitionPenalty(scores, history, c.penalty);
    EXPECT_EQ(scores, c.expected) << c.penalty;
  }
  std::vector<float> scores{7.0f, 3.0f};
  Pipeline::applyRepetitionPenalty(scores, {}, 2.0f);
  EXPECT_THAT(scores, ElementsAre(7.0f, 3.0f));
}

TEST(CohereDecoderConstraintsTest, NoRepeatNgram) {
  constexpr float kBanned = -1e9f;
  const int a = 1, b = 2, c = 3, d = 4;
  const struct {
    std::vector<std::int32_t> history;
    std::int64_t n;
    std::vector<int> banned;
  } cases[] = {
      {{a, b, c, a, b}, 3, {c}},
      {{a, b, c, a, b}, 0, {}},
      {{a, b, c, a, b}, -2, {}},
      {{a, b, c, a, b}, 1, {a, b, c}},
      {{a, b, a}, 2, {b}},
      {{a, b, a, d, a}, 2, {b, d}},
      // As long as the prefix itself: no start to compare.
      {{a, b}, 3, {}},
      {{a}, 3, {}},
      {{a, b, c, d}, 4, {}},
      // Ids outside the scores are ignored.
      {{a, 9, a}, 2, {}},
  };
  for (const auto& k : cases) {
    std::vector<float> scores(6, 0.5f);
    Pipeline::applyNoRepeatNgram(scores, k.history, k.n);
    std::vector<int> banned;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      if (scores[i] == kBanned) {
        banned.push_back(static_cast<int>(i));
      } else {
        EXPECT_EQ(scores[i], 0.5f);
      }
    }
    EXPECT_THAT(banned, ElementsAreArray(k.banned)) << "n = " << k.n;
  }
}

TEST(CohereDecoderArraysTest, LogitsAndZeroFillInAnyLayout) {
  const std::vector<float> values{1.5f, -2.0f, 0.25f, 8.0f, -0.5f, 3.0f};
  for (const ml::DataType type :
       {ml::DataType::float16, ml::DataType::float32, ml::DataType::float64, ml::DataType::int32}) {
    // Rows padded to 4 elements, so a plain copy of the buffer would be wrong.
    const ml::MultiArray padded = ml::MultiArray::make({1, 2, 3}, type, {8, 4, 1});
    for (std::int64_t i = 0; i < 6; ++i) padded.setValue(i, values[static_cast<std::size_t>(i)]);
    const ml::MultiArray dense = padded.clone();
    std::vector<float> expected;
    for (std::int64_t i = 0; i < 6; ++i) expected.push_back(static_cast<float>(padded.value(i)));
    EXPECT_EQ(Pipeline::copyLogitsFloat32(padded), expected) << ml::toString(type);
    EXPECT_EQ(Pipeline::copyLogitsFloat32(dense), expected) << ml::toString(type);

    Pipeline::zeroFill(padded);
    Pipeline::zeroFill(dense);
    EXPECT_THAT(valuesOf(padded), ElementsAre(0, 0, 0, 0, 0, 0));
    EXPECT_THAT(valuesOf(dense), ElementsAre(0, 0, 0, 0, 0, 0));
  }
}

}  // namespace
}  // namespace kestrelvox
