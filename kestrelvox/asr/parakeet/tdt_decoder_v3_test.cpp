#include "kestrelvox/asr/parakeet/tdt_decoder_v3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {

// Test names and failure messages show the version's name.
void PrintTo(AsrModelVersion version, std::ostream* out) { *out << toString(version); }

namespace {

namespace ml = platform::ml;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::ScriptedDecision;
using test_support::parakeet::SyntheticParakeetModels;

using test_support::parakeet::kMark;

ASRConfig configFor(AsrModelVersion version, const TdtConfig& tdt = {}) {
  ASRConfig config;
  config.tdtConfig = tdt;
  config.tdtConfig.blankId = blankId(version);
  config.encoderHiddenSize = encoderHiddenSize(version);
  return config;
}

struct Window {
  std::vector<int> codes{};
  int frames = 188;        // encoder sequence length
  int actualFrames = 188;  // frames of real audio
};

// Decodes one window the way the pipeline does for the models' version: the
// 1024-blank versions go through TdtDecoderV2, here handed the v3 blank id so
// the remapping is exercised on every call.
TdtHypothesis decode(const SyntheticParakeetModels& models, const Window& window, TdtDecoderState& state,
                     const TdtDecodeOptions& options = {}, const TdtConfig& tdt = {}, std::stop_token stop = {}) {
  const AsrModelVersion version = models.layout().version;
  const ml::MultiArray encoderOutput = models.encoderOutput(window.codes, std::max(window.frames, 1));
  if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) {
    ASRConfig config = configFor(version, tdt);
    config.tdtConfig.blankId = 8192;
    return TdtDecoderV2(config).decodeWithTimings(encoderOutput, window.frames, window.actualFrames, models.decoder(),
                                                  models.joint(), state, options, stop);
  }
  return TdtDecoderV3(configFor(version, tdt))
      .decodeWithTimings(encoderOutput, window.frames, window.actualFrames, models.decoder(), models.joint(), state,
                         options, stop);
}

using test_support::parakeet::codesAt;

// Predictor runs since the state was last zeroed (the synthetic predictor counts them).
using test_support::parakeet::predictorRuns;

using test_support::captureStderr;

class GreedyDecoding : public testing::TestWithParam<AsrModelVersion> {
 protected:
  AsrModelVersion version() const { return GetParam(); }
  int blank() const { return blankId(version()); }
  TdtDecoderState freshState() const { return TdtDecoderState::make(decoderLayers(version())); }
};

INSTANTIATE_TEST_SUITE_P(EveryVersion, GreedyDecoding,
                         testing::Values(AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                         AsrModelVersion::tdtJa),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_P(GreedyDecoding, TranscribesTheScriptFromAudioThroughTheFrontEnd) {
  ParakeetScript script(blank());
  script.on(1, {10, 0.9f, 1}).on(2, {11, 0.8f, 2}).on(9, {13}).on(3, {12, 0.7f, 1});
  const SyntheticParakeetModels models(version(), script);
  // Token 11 advances two frames, so the code at frame 8 is never looked at.
  std::vector<float> audio = test_support::parakeet::audioForFrameCodes(codesAt({{3, 1}, {7, 2}, {8, 9}, {9, 3}}));
  // Coded frames are loud and quiet noise does not change the transcript.
  EXPECT_GT(audio[3 * 1280], 0.2f);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] += 0.0003f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));

  ml::DictionaryFeatureProvider preprocessorInput{
      {"audio_signal", ml::FeatureValue(test_support::ml::makeFloatArray({1, 240000}, audio))},
      {"audio_length", ml::FeatureValue(test_support::ml::makeArray({1}, ml::DataType::int32, {240000}))}};
  ml::DictionaryFeatureProvider features = models.preprocessor().prediction(preprocessorInput);
  if (models.encoder()) features = models.encoder()->prediction(features);
  const ml::MultiArray encoderOutput = features.multiArray("encoder");
  const int length = static_cast<int>(features.multiArray("encoder_length").value(0));
  ASSERT_EQ(length, 188);

  TdtDecoderState state = freshState();
  const ASRConfig config = configFor(version());
  TdtHypothesis hypothesis;
  if (version() == AsrModelVersion::v2 || version() == AsrModelVersion::tdtCtc110m) {
    ASRConfig v3Blank = config;
    v3Blank.tdtConfig.blankId = 8192;
    hypothesis = TdtDecoderV2(v3Blank).decodeWithTimings(encoderOutput, length, 188, models.decoder(), models.joint(),
                                                         state, {.isLastChunk = true});
  } else {
    hypothesis = TdtDecoderV3(config).decodeWithTimings(encoderOutput, length, 188, models.decoder(), models.joint(),
                                                        state, {.isLastChunk = true});
  }
  EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{3, 7, 9}));
  EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{0.9f, 0.8f, 0.7f}));
  EXPECT_FLOAT_EQ(hypothesis.score, 2.4f);
  EXPECT_EQ(hypothesis.lastToken, 12);
  EXPECT_EQ(state.lastToken, 12);
  EXPECT_FALSE(state.timeJump);
}

TEST_P(GreedyDecoding, EmissionRulesPerFrame) {
  const int b = blank();
  struct Case {
    const char* name;
    std::function<void(ParakeetScript&)> write;
    std::vector<int> codes;
    int maxSymbols;
    int actualFrames;
    std::vector<int> tokens, frames, durations;
    int timeJump;
  };
  // Code 1 emits 10 then (at the same frame) 11 with duration 0; code 3 emits
  // 12 and code 4 emits 13 with duration 1.
  auto pair = [b](ParakeetScript& s) {
    s.on(1, b, {10, 0.9f, 0}).on(1, 10, {11, 0.9f, 0}).on(1, 11, {b, 1.0f, 1}).on(3, {12}).on(4, {13});
  };
  const std::vector<Case> cases = {
      {"blank bins of 3 jump over frames",
       [b](ParakeetScript& s) {
         s.otherwise({b, 1.0f, 3}).on(1, {10}).on(2, {11});
       },
       codesAt({{5, 1}, {6, 2}}),
       10,
       188,
       {11},
       {6},
       {1},
       2},
      {"only blanks", [](ParakeetScript&) {}, {}, 10, 188, {}, {}, {}, 0},
      {"zero-duration pair at one frame",
       pair,
       codesAt({{2, 1}, {3, 3}, {4, 4}}),
       10,
       188,
       {10, 11, 12, 13},
       {2, 2, 3, 4},
       {0, 1, 1, 1},
       0},
      {"two symbols per frame force time on",
       pair,
       codesAt({{2, 1}, {3, 3}, {4, 4}}),
       2,
       188,
       {10, 11, 13},
       {2, 2, 4},
       {0, 1, 1},
       0},
      {"one symbol per frame", pair, codesAt({{2, 1}, {3, 3}, {4, 4}}), 1, 188, {10, 12}, {2, 3}, {0, 1}, 0},
      {"token at the last frame with a duration is not emitted",
       [](ParakeetScript& s) {
         s.on(1, {10, 0.9f, 1});
       },
       codesAt({{9, 1}}),
       10,
       10,
       {},
       {},
       {},
       0},
      {"token at the last frame with duration 0 is emitted",
       [b](ParakeetScript& s) {
         s.on(1, b, {10, 0.9f, 0});
       },
       codesAt({{9, 1}}),
       10,
       10,
       {10},
       {9},
       {0},
       0},
  };
  for (const Case& c : cases) {
    ParakeetScript script(b);
    c.write(script);
    const SyntheticParakeetModels models(version(), script);
    TdtDecoderState state = freshState();
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = c.maxSymbols;
    const TdtHypothesis h = decode(models, {c.codes, 188, c.actualFrames}, state, {}, tdt);
    EXPECT_EQ(h.ySequence, c.tokens) << c.name;
    EXPECT_EQ(h.timestamps, c.frames) << c.name;
    EXPECT_EQ(h.tokenDurations, c.durations) << c.name;
    EXPECT_EQ(state.timeJump, c.timeJump) << c.name;
    EXPECT_EQ(state.lastToken, c.tokens.empty() ? std::nullopt : std::optional<int>(h.lastToken)) << c.name;
  }
}

TEST_P(GreedyDecoding, TokenLimitStopsTheWindowAndWarns) {
  ParakeetScript script(blank());
  for (int code = 1; code <= 6; ++code) script.on(code, {10 + code});
  const SyntheticParakeetModels models(version(), script);
  TdtDecoderState state = freshState();
  TdtConfig tdt;
  tdt.maxTokensPerChunk = 3;
  TdtHypothesis h;
  const std::string err = captureStderr([&] {
    h = decode(models, {codesAt({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}})}, state, {}, tdt);
  });
  EXPECT_EQ(h.ySequence, (std::vector<int>{11, 12, 13}));
  EXPECT_EQ(state.lastToken, 13);
  // The fourth token is neither recorded nor fed: one fresh-start run plus three.
  EXPECT_EQ(predictorRuns(state), 4);
  EXPECT_EQ(state.timeJump, 5 - 188);
  EXPECT_NE(err.find("[WARN] [Kestrelvox.TDT] Token limit of 3 reached at frame 4 of 188"), std::string::npos) << err;
}

TEST_P(GreedyDecoding, LastWindowFlush) {
  const int b = blank();
  struct Case {
    const char* name;
    std::function<void(ParakeetScript&)> write;
    int offset;
    std::vector<int> tokens, frames;
  };
  const std::vector<Case> cases = {
      // Frame E = 10 lies past the audio but inside the encoder output; the
      // flush looks there first, then at the last frame and the one before.
      {"one token past the audio",
       [b](ParakeetScript& s) {
         s.on(5, b, {20, 0.6f, 0}).on(5, 20, {b});
       },
       0,
       {20},
       {9}},
      {"bounded by the symbols per step",
       [](ParakeetScript& s) {
         s.on(5, {21, 0.6f, 0});
       },
       100,
       {21, 21, 21, 21},
       {109, 109, 109, 109}},
  };
  for (const Case& c : cases) {
    ParakeetScript script(b);
    c.write(script);
    const SyntheticParakeetModels models(version(), script);
    TdtDecoderState state = freshState();
    const int jointCallsBefore = models.jointProgram().callCount();
    const TdtHypothesis h =
        decode(models, {codesAt({{10, 5}}), 188, 10}, state, {.isLastChunk = true, .globalFrameOffset = c.offset});
    EXPECT_EQ(h.ySequence, c.tokens) << c.name;
    EXPECT_EQ(h.timestamps, c.frames) << c.name;
    EXPECT_FALSE(state.timeJump) << c.name;
    EXPECT_FALSE(state.predictorOutput) << c.name;
    EXPECT_EQ(state.lastToken, c.tokens.back()) << c.name;
    // Ten main-loop frames, then the flush: six steps until five blanks in a
    // row, or all ten steps when tokens keep coming.
    EXPECT_EQ(models.jointProgram().callCount() - jointCallsBefore, 10 + (c.tokens.size() == 1 ? 6 : 10)) << c.name;
  }
}

TEST_P(GreedyDecoding, StateCarriesIntoTheNextWindow) {
  const int b = blank();
  ParakeetScript script(b);
  // Code 7 answers 30 only when the predictor last saw token 11.
  script.on(1, {10}).on(2, {11}).on(7, 11, {30}).on(7, {31});
  const SyntheticParakeetModels models(version(), script);
  TdtDecoderState state = freshState();

  const TdtHypothesis first = decode(models, {codesAt({{2, 1}, {4, 2}})}, state);
  EXPECT_EQ(first.ySequence, (std::vector<int>{10, 11}));
  EXPECT_EQ(state.lastToken, 11);
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_FALSE(state.predictorOutput);
  EXPECT_EQ(predictorRuns(state), 3);
  ASSERT_TRUE(first.decState);
  EXPECT_TRUE(first.decState->hiddenState == state.hiddenState);

  // A time jump of 0 with no context adjustment resumes at the standard overlap.
  const TdtHypothesis second = decode(models, {codesAt({{25, 7}})}, state);
  EXPECT_EQ(second.ySequence, (std::vector<int>{30}));
  EXPECT_EQ(second.timestamps, (std::vector<int>{25}));
  EXPECT_EQ(predictorRuns(state), 5);  // the carried token once, then 30

  state.reset();
  const TdtHypothesis afterReset = decode(models, {codesAt({{0, 7}})}, state);
  EXPECT_EQ(afterReset.ySequence, (std::vector<int>{31}));
  EXPECT_EQ(predictorRuns(state), 2);
}

TEST_P(GreedyDecoding, StartFrame) {
  ParakeetScript script(blank());
  script.otherwise({10, 0.9f, 1});
  const SyntheticParakeetModels models(version(), script);
  struct Case {
    std::optional<int> timeJump;
    int adjustment;
    std::optional<int> override;
    std::optional<int> firstFrame;  // none: nothing decoded
  };
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt, 0},
      {std::nullopt, 4, std::nullopt, 4},
      {0, 0, std::nullopt, 25},
      {3, 0, std::nullopt, 3},
      {-10, 4, std::nullopt, 0},
      {3, 0, 7, 7},
      {50, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TdtDecoderState state = freshState();
    state.timeJump = c.timeJump;
    const int predictorCallsBefore = models.decoderProgram().callCount();
    const TdtHypothesis h = decode(models, {{}, 188, 40}, state,
                                   {.contextFrameAdjustment = c.adjustment, .initialTimeIndexOverride = c.override});
    const std::string label = std::to_string(c.timeJump.value_or(-99)) + "/" + std::to_string(c.adjustment);
    if (c.firstFrame) {
      ASSERT_FALSE(h.timestamps.empty()) << label;
      EXPECT_EQ(h.timestamps.front(), *c.firstFrame) << label;
    } else {
      EXPECT_TRUE(h.ySequence.empty()) << label;
      EXPECT_EQ(state.timeJump, c.timeJump) << "an early return keeps the time jump";
      EXPECT_EQ(models.decoderProgram().callCount(), predictorCallsBefore);
    }
  }
}

TEST_P(GreedyDecoding, TinyWindowLeavesTheStateUntouched) {
  const SyntheticParakeetModels models(version(), ParakeetScript(blank()).otherwise({10}));
  TdtDecoderState state = freshState();
  state.hiddenState.fill(0.5);
  state.timeJump = 4;
  const TdtHypothesis h = decode(models, {{1, 1}, 1, 1}, state, {.isLastChunk = true});
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_FALSE(h.lastToken);
  EXPECT_EQ(state.timeJump, 4);
  EXPECT_EQ(state.hiddenState.value({1 % decoderLayers(version()), 0, 3}), 0.5);
  EXPECT_EQ(models.jointProgram().callCount(), 0);
}

TEST_P(GreedyDecoding, EmissionCutoffDecodesButDoesNotRecord) {
  ParakeetScript script(blank());
  // Token 11 only follows a predictor that has seen 10.
  script.on(1, {10}).on(2, 10, {11}).on(2, {99});
  const SyntheticParakeetModels models(version(), script);
  struct Case {
    int maxTokens;
    std::vector<int> tokens, frames;
    int lastToken;
  };
  // The token at the cutoff frame itself (global 100) is recorded.
  // A limit lifted to the largest int decodes as the default does.
  for (const Case& c : {Case{150, {11}, {100}, 11}, Case{std::numeric_limits<int>::max(), {11}, {100}, 11},
                        Case{1, {}, {}, 10}}) {
    TdtDecoderState state = freshState();
    TdtConfig tdt;
    tdt.maxTokensPerChunk = c.maxTokens;
    const TdtHypothesis h = decode(models, {codesAt({{5, 1}, {10, 2}})}, state,
                                   {.globalFrameOffset = 90, .emitTokensAfterGlobalFrame = 100}, tdt);
    EXPECT_EQ(h.ySequence, c.tokens) << c.maxTokens;
    EXPECT_EQ(h.timestamps, c.frames) << c.maxTokens;
    EXPECT_EQ(h.lastToken, c.lastToken) << c.maxTokens;
    EXPECT_EQ(state.lastToken, c.lastToken) << c.maxTokens;
  }
}

TEST_P(GreedyDecoding, FailedOrCancelledDecodeResetsTheState) {
  const int b = blank();
  ParakeetScript script(b);
  script.on(1, {10}).on(2, {11}).on(3, {12, 0.9f, 7});
  const SyntheticParakeetModels models(version(), script);
  struct Case {
    const char* name;
    std::vector<int> codes;
    std::function<void()> arm;
    bool cancel;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duration bin outside the table", codesAt({{3, 3}}), [] {}, false,
       "ASR processing failed: Duration bin index out of range: 7"},
      {"prediction failure", codesAt({{3, 1}}),
       [&] { models.jointProgram().failOnCall(models.jointProgram().callCount() + 5, "joint broke"); }, false,
       "joint broke"},
      {"cancellation", codesAt({{3, 1}}), [] {}, true, "CancellationError"},
  };
  for (const Case& c : cases) {
    TdtDecoderState state = freshState();
    decode(models, {codesAt({{2, 1}, {4, 2}})}, state);
    ASSERT_EQ(state.lastToken, 11);
    ASSERT_GT(predictorRuns(state), 0);
    c.arm();
    std::stop_source stop;
    if (c.cancel) stop.request_stop();
    try {
      decode(models, {c.codes}, state, {.initialTimeIndexOverride = 0}, {}, stop.get_token());
      ADD_FAILURE() << c.name;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump) << c.name;
    EXPECT_EQ(predictorRuns(state), 0) << c.name;
    EXPECT_EQ(state.cellState.value({0, 0, 0}), 0.0) << c.name;
  }
}

TEST_P(GreedyDecoding, PunctuationDropsTheCarriedProjection) {
  const int b = blank();
  ParakeetScript script(b);
  script.on(1, {7883}).on(2, {11});
  const SyntheticParakeetModels models(version(), script);
  for (auto [code, keeps] : {std::pair{1, false}, std::pair{2, true}}) {
    TdtDecoderState state = freshState();
    state.lastToken = 10;
    // A projection the synthetic joint accepts: every value the last token.
    ml::MultiArray projection = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
    projection.fill(10);
    state.predictorOutput = projection;
    decode(models, {codesAt({{3, code}})}, state);
    EXPECT_EQ(state.predictorOutput.has_value(), keeps) << code;
    if (keeps) {
      EXPECT_TRUE(*state.predictorOutput == projection);
    }
  }
}

TEST_P(GreedyDecoding, ScoresAreClampedProbabilities) {
  ParakeetScript script(blank());
  script.on(1, {10, 0.25f}).on(2, {11, 1.5f}).on(3, {12, -0.5f});
  const SyntheticParakeetModels models(version(), script);
  TdtDecoderState state = freshState();
  const TdtHypothesis h = decode(models, {codesAt({{1, 1}, {2, 2}, {3, 3}})}, state);
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.25f, 1.0f, 0.0f}));
  EXPECT_EQ(h.score, 1.25f);
}

// The joint decides inside the model, so a NaN there showed only as a
// token_prob scored 0 (or not at all, in the decoder's projection) and the
// window came out as plausible tokens: the outputs that decide are refused
// by name. -infinity is a top-K logit like any other.
TEST_P(GreedyDecoding, NonFiniteDecoderAndJointOutputsFailNamingThem) {
  const TokenVocabulary vocabulary{{10, kMark + "hello"}, {30, kMark + "\xD0\xBF\xD1\x80\xD0\xB8"}};
  ParakeetScript script(blank());
  script.on(1, {10, 0.9f, 1, {{10, 5.0f}, {30, 4.0f}}});
  const SyntheticParakeetModels models(version(), script, vocabulary);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    test_support::ml::ProgrammaticModel* model;
    const char* output;
    std::int64_t index;
    std::vector<float> refused;
    bool topK;  // read only under a language hint, by the models that give it
  } cases[] = {
      {&models.jointProgram(), "token_prob", 0, {nan, inf, -inf}, false},
      {&models.decoderProgram(), "decoder", 7, {nan, inf, -inf}, false},
      {&models.jointProgram(), "top_k_logits", 0, {nan, inf}, true},
  };
  const std::map<std::string, std::string> names{
      {"token_prob", "Joint decision output token_prob"},
      {"decoder", "Decoder output decoder"},
      {"top_k_logits", "Joint decision output top_k_logits"}};
  for (const auto& c : cases) {
    if (c.topK && version() != AsrModelVersion::v3) continue;
    TdtDecodeOptions options;
    if (c.topK) options = {.language = Language::russian, .vocabulary = &vocabulary};
    for (const float bad : c.refused) {
      SCOPED_TRACE(std::string(c.output) + " " + std::to_string(bad));
      c.model->overwriteOutputElement(c.output, c.index, bad);
      TdtDecoderState state = freshState();
      try {
        decode(models, {codesAt({{1, 1}, {2, 1}})}, state, options);
        ADD_FAILURE() << "no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.payload(), names.at(c.output) + " holds a value that is not finite at index " +
                                       std::to_string(c.index));
      }
      c.model->reset();
    }
  }
  if (version() != AsrModelVersion::v3) return;
  models.jointProgram().overwriteOutputElement("top_k_logits", 0, -inf);
  TdtDecoderState state = freshState();
  EXPECT_NO_THROW(decode(models, {codesAt({{1, 1}})}, state, {.language = Language::russian, .vocabulary = &vocabulary}));
  models.jointProgram().reset();
}

TEST(TdtDecoderV2, UsesBlank1024) {
  ASRConfig config;
  config.tdtConfig.maxSymbolsPerStep = 3;
  const TdtDecoderV2 remapped(config);
  EXPECT_EQ(remapped.config().tdtConfig.blankId, 1024);
  EXPECT_EQ(remapped.config().tdtConfig.maxSymbolsPerStep, 3);
  config.tdtConfig.blankId = 1024;
  EXPECT_EQ(TdtDecoderV2(config).config().tdtConfig, config.tdtConfig);
}

TEST(ScriptConstraint, DecodingKeepsTheHintedScript) {
  const TokenVocabulary vocabulary{{10, kMark + "hello"}, {30, kMark + "\xD0\xBF\xD1\x80\xD0\xB8"},
                                   {31, "\xD0\xB2"},      {506, kMark + "the"},
                                   {547, kMark + "and"},  {40, kMark + "le"}};
  ParakeetScript script(8192);
  script.on(1, {10, 0.9f, 1, {{10, 5.0f}, {30, 4.0f}, {31, 1.0f}}});
  script.on(2, {506, 0.8f, 1, {{506, 5.0f}, {8192, 4.5f}, {547, 4.0f}, {40, 3.0f}}});
  const SyntheticParakeetModels models(AsrModelVersion::v3, script, vocabulary);
  const double russian = std::exp(-1.0) / (1.0 + std::exp(-1.0) + std::exp(-4.0));
  const double french = std::exp(-2.0) / (1.0 + std::exp(-0.5) + std::exp(-1.0) + std::exp(-2.0));
  struct Case {
    std::optional<Language> language;
    std::vector<int> tokens;
    std::vector<double> confidences;
  };
  const Case cases[] = {
      {std::nullopt, {10, 506}, {0.9, 0.8}},
      {Language::english, {10, 506}, {0.9, 0.8}},
      {Language::russian, {30, 506}, {russian, 0.8}},
      {Language::french, {10, 40}, {0.9, french}},
  };
  for (const Case& c : cases) {
    TdtDecoderState state = TdtDecoderState::make(2);
    const TdtHypothesis h =
        TdtDecoderV3(configFor(AsrModelVersion::v3))
            .decodeWithTimings(models.encoderOutput(codesAt({{2, 1}, {5, 2}})), 188, 188, models.decoder(),
                               models.joint(), state, {.language = c.language, .vocabulary = &vocabulary});
    const std::string label(c.language ? toString(*c.language) : "none");
    EXPECT_EQ(h.ySequence, c.tokens) << label;
    ASSERT_EQ(h.tokenConfidences.size(), c.confidences.size()) << label;
    for (std::size_t i = 0; i < c.confidences.size(); ++i) {
      EXPECT_NEAR(h.tokenConfidences[i], c.confidences[i], 1e-6) << label << " " << i;
    }
  }
}

TEST(ScriptConstraint, HooksLeaveDecisionsThatNeedNoChange) {
  const TokenVocabulary vocabulary{{1, "abc"}, {2, "\xD0\xB4"}, {506, "the"}, {3, "de"}};
  const std::vector<int> ids{1, 2, 3};
  const std::vector<float> logits{3.0f, 2.0f, 1.0f};
  struct Case {
    const char* name;
    int label;
    std::optional<Language> language;
    const std::vector<int>* ids;
    const TokenVocabulary* vocabulary;
    int expected;
  };
  const Case cases[] = {
      {"blank", 9, Language::russian, &ids, &vocabulary, 9},
      {"no hint", 1, std::nullopt, &ids, &vocabulary, 1},
      {"no top-K", 1, Language::russian, nullptr, &vocabulary, 1},
      {"no vocabulary", 1, Language::russian, &ids, nullptr, 1},
      {"unknown token", 77, Language::russian, &ids, &vocabulary, 77},
      {"on script", 2, Language::russian, &ids, &vocabulary, 2},
      {"replaced", 1, Language::russian, &ids, &vocabulary, 2},
  };
  for (const Case& c : cases) {
    int label = c.label;
    float score = 0.5f;
    TdtDecoderV3::tokenLanguageFilter(label, score, c.ids, c.ids ? &logits : nullptr, c.language, c.vocabulary, 9);
    EXPECT_EQ(label, c.expected) << c.name;
    if (label == c.label) {
      EXPECT_EQ(score, 0.5f) << c.name;
    }
  }
  // The blocklist replaces only listed tokens, and only with an acceptable candidate.
  EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
  for (auto [label, candidates, expected] :
       {std::tuple{506, std::vector<int>{506, 9, 3}, 3}, std::tuple{3, std::vector<int>{506, 9, 1}, 3},
        std::tuple{506, std::vector<int>{506, 9, 2}, 506}, std::tuple{9, std::vector<int>{1, 2, 3}, 9}}) {
    int chosen = label;
    float score = 0.5f;
    TdtDecoderV3::applyEnglishBlocklist(chosen, score, candidates, logits, vocabulary, 9);
    EXPECT_EQ(chosen, expected) << label;
  }
}

}  // namespace
}  // namespace kestrelvox
