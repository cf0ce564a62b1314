#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_keyword_spotter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/ctc/synthetic_ctc.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::audio::audioForFrameCodes;
using test_support::ctc::CtcKitLayout;
using test_support::ctc::CtcScript;
using test_support::ctc::SyntheticCtcModels;
using Tokens = std::vector<std::int64_t>;
using Detection = CtcKeywordSpotter::KeywordDetection;

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Frames of 240000 samples: 1501 mel frames, 188 encoder frames.
constexpr int kWindowFrames = 188;
constexpr double kWindowFrameDuration = 240000.0 / kWindowFrames / 16000.0;

// Three words of two pieces each; tokens 0 to 6, the blank 7. Audio frame
// codes 1 to 6 carry tokens 0 to 5.
CtcScript spotterScript() {
  CtcScript script(8);
  for (int token = 0; token < 6; ++token) script.on(token + 1, token);
  return script;
}

std::map<std::int64_t, std::string> spotterPieces() {
  const std::string mark = "\xE2\x96\x81";
  return {{0, mark + "vel"}, {1, "lora"}, {2, mark + "or"}, {3, "vane"}, {4, mark + "ta"}, {5, "msin"}, {6, "<unk>"}};
}

struct Word {
  const char* text;
  Tokens tokens;
  int firstCode;
};
const Word kVellora{"Vellora", {0, 1}, 1};
const Word kOrvane{"Orvane", {2, 3}, 3};
const Word kTamsin{"Tamsin", {4, 5}, 5};

CustomVocabularyContext spotterVocabulary() {
  CustomVocabularyContext vocabulary;
  for (const Word& word : {kVellora, kOrvane, kTamsin}) {
    vocabulary.terms.emplace_back(word.text, std::nullopt, std::nullopt, std::nullopt, word.tokens);
  }
  return vocabulary;
}

// `samples` of silence with each word's two pieces in two frames from its
// first frame on.
std::vector<float> spokenAudio(std::size_t samples, const std::vector<std::pair<Word, int>>& words) {
  std::vector<int> codes(samples / test_support::audio::kSamplesPerCodedFrame, 0);
  for (const auto& [word, frame] : words) {
    codes.at(static_cast<std::size_t>(frame)) = word.firstCode;
    codes.at(static_cast<std::size_t>(frame) + 1) = word.firstCode + 1;
  }
  return audioForFrameCodes(codes, samples);
}

double inputValue(const test_support::ml::RecordedCall& call, const char* name, std::int64_t index = 0) {
  return call.inputs.multiArray(name).value(index);
}

class CtcKeywordSpotterTest : public testing::Test {
 protected:
  SyntheticCtcModels kit_{spotterScript(), spotterPieces()};
  CtcKeywordSpotter spotter_{kit_.models(), kit_.blankId()};
};

TEST_F(CtcKeywordSpotterTest, ShortAudioIsPaddedAndItsPaddingFramesTrimmed) {
  const std::vector<float> audio = spokenAudio(16000, {{kVellora, 2}});
  const auto result = spotter_.spotKeywordsWithLogProbs(audio, spotterVocabulary());
  // ceil(16000 / (240000 / 188)) frames, timed by the samples they cover.
  EXPECT_EQ(result.totalFrames, 13);
  ASSERT_EQ(result.logProbs.size(), 13u);
  EXPECT_DOUBLE_EQ(result.frameDuration, (16000.0 / 13) / 16000);
  for (const auto& frame : result.logProbs) {
    ASSERT_EQ(frame.size(), 8u);
    double total = 0;
    for (const float value : frame) total += std::exp(static_cast<double>(value));
    EXPECT_NEAR(total, 1.0, 1e-5);
  }
  ASSERT_EQ(result.detections.size(), 1u);
  const Detection& found = result.detections[0];
  EXPECT_EQ(found.term.text(), "Vellora");
  EXPECT_EQ(found.startFrame, 2);
  EXPECT_EQ(found.endFrame, 4);
  EXPECT_EQ(found.totalFrames, 13);
  EXPECT_DOUBLE_EQ(found.startTime, 2 * result.frameDuration);
  EXPECT_DOUBLE_EQ(found.endTime, 4 * result.frameDuration);
  EXPECT_GT(found.score, -0.01f);

  ASSERT_EQ(kit_.melProgram().callCount(), 1);
  const auto mel = kit_.melProgram().calls()[0];
  EXPECT_EQ(mel.inputs.multiArray("audio").shape(), (ml::Shape{1, 240000}));
  EXPECT_EQ(inputValue(mel, "audio_length"), 16000);
  EXPECT_EQ(inputValue(mel, "audio", 16000), 0.0);  // padding
  const auto encoder = kit_.encoderProgram().calls()[0];
  EXPECT_EQ(inputValue(encoder, "mel_length"), 101);
  EXPECT_EQ(inputValue(encoder, "input_1"), 1.0);
}

TEST_F(CtcKeywordSpotterTest, OneWindowInOnePassOneSampleMoreInTwoChunks) {
  std::vector<float> audio(240001);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 997) * 1e-5f;
  const auto whole = spotter_.spotKeywordsWithLogProbs(std::span(audio).first(240000), {});
  EXPECT_EQ(whole.totalFrames, kWindowFrames);
  EXPECT_DOUBLE_EQ(whole.frameDuration, kWindowFrameDuration);
  ASSERT_EQ(kit_.melProgram().callCount(), 1);

  kit_.melProgram().reset();
  const auto chunked = spotter_.spotKeywordsWithLogProbs(audio, {});
  const auto calls = kit_.melProgram().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(inputValue(calls[0], "audio_length"), 240000);
  EXPECT_EQ(inputValue(calls[1], "audio_length"), 32001);
  EXPECT_EQ(inputValue(calls[1], "audio", 0), audio[208000]);
  EXPECT_EQ(inputValue(calls[1], "audio", 32000), audio[240000]);
  // 26 frames cover the second chunk; 25 of them (2 s) overlap the first.
  EXPECT_EQ(chunked.totalFrames, kWindowFrames + 1);
  EXPECT_DOUBLE_EQ(chunked.frameDuration, kWindowFrameDuration);
}

TEST_F(CtcKeywordSpotterTest, FortySecondsWithWordsAcrossTheChunkSeams) {
  // Chunks [0, 15 s), [13 s, 28 s), [26 s, 40 s): the seams' overlaps are
  // audio frames 163 to 187 and 325 to 350.
  const std::vector<std::pair<Word, int>> spoken = {{kVellora, 20},  {kOrvane, 150}, {kVellora, 170},
                                                    {kTamsin, 250},  {kOrvane, 335}, {kTamsin, 349},
                                                    {kVellora, 420}, {kTamsin, 495}};
  const std::vector<float> audio = spokenAudio(640000, spoken);
  const auto result = spotter_.spotKeywordsWithLogProbs(audio, spotterVocabulary());
  EXPECT_EQ(kit_.melProgram().callCount(), 3);
  EXPECT_DOUBLE_EQ(result.frameDuration, kWindowFrameDuration);
  EXPECT_EQ(result.totalFrames, 502);
  EXPECT_EQ(result.detections.size(), spoken.size());
  for (const auto& [word, frame] : spoken) {
    int matches = 0;
    for (const Detection& found : result.detections) {
      if (found.term.text() != word.text || std::abs(found.startFrame - frame) > 1) continue;
      ++matches;
      EXPECT_LE(std::abs(found.endFrame - (frame + 2)), 1) << word.text << " at " << frame;
      EXPECT_EQ(found.totalFrames, result.totalFrames);
      EXPECT_GT(found.score, -2.0f) << word.text << " at " << frame;
    }
    EXPECT_EQ(matches, 1) << word.text << " at " << frame;
  }
  // Grouped by term in vocabulary order, by start within a term.
  for (std::size_t i = 1; i < result.detections.size(); ++i) {
    const Detection& before = result.detections[i - 1];
    const Detection& after = result.detections[i];
    if (before.term == after.term) {
      EXPECT_LT(before.startFrame, after.startFrame);
    }
  }
}

// The matrix of one window with a word in it, through a kit of `layout` with
// `adjust` applied.
CtcLogProbMatrix matrixThrough(const CtcKitLayout& layout, const std::function<void(SyntheticCtcModels&)>& adjust,
                               double* melLength = nullptr) {
  SyntheticCtcModels kit(spotterScript(), spotterPieces(), layout);
  adjust(kit);
  const CtcKeywordSpotter spotter(kit.models(), kit.blankId());
  const auto result = spotter.spotKeywordsWithLogProbs(spokenAudio(200000, {{kVellora, 40}}), {});
  if (melLength) *melLength = inputValue(kit.encoderProgram().calls().at(0), "mel_length");
  return result.logProbs;
}

TEST_F(CtcKeywordSpotterTest, ModelInputAndOutputFormsGiveTheSameMatrix) {
  const auto nothing = [](SyntheticCtcModels&) {};
  double melLength = 0;
  const CtcLogProbMatrix baseline = matrixThrough({}, nothing, &melLength);
  ASSERT_EQ(baseline.size(), 157u);  // ceil(200000 / (240000 / 188))
  EXPECT_EQ(melLength, 200000 / 160 + 1);

  struct Case {
    const char* what;
    CtcKitLayout layout;
    std::function<void(SyntheticCtcModels&)> adjust;
    double melLength;  // what the encoder is given
  };
  const auto layout = [](auto change) {
    CtcKitLayout l;
    change(l);
    return l;
  };
  const Case cases[] = {
      {"float16 audio", layout([](auto& l) { l.audioType = ml::DataType::float16; }), nothing, 1251},
      {"audio without a batch axis", layout([](auto& l) { l.batchedAudio = false; }), nothing, 1251},
      {"no mel_length output: the features' last axis", layout([](auto& l) { l.melLengthOutput = false; }), nothing,
       1501},
      {"rank-4 features: their third axis", layout([](auto& l) { l.melRank4 = true; }), nothing, 1501},
      {"padded mel features", {}, [](SyntheticCtcModels& kit) { kit.melProgram().setStridedOutputs(true); }, 1251},
      {"both CTC outputs: the raw one", layout([](auto& l) { l.plainOutput = true; }), nothing, 1251},
      {"only ctc_head_output", layout([](auto& l) {
         l.rawOutput = false;
         l.plainOutput = true;
       }), nothing, 1251},
      {"vocabulary-major output", layout([](auto& l) { l.vocabularyMajor = true; }), nothing, 1251},
      {"padded output", {}, [](SyntheticCtcModels& kit) { kit.encoderProgram().setStridedOutputs(true); }, 1251},
      {"padded vocabulary-major output", layout([](auto& l) { l.vocabularyMajor = true; }),
       [](SyntheticCtcModels& kit) { kit.encoderProgram().setStridedOutputs(true); }, 1251},
      {"float16 output", {}, [](SyntheticCtcModels& kit) { kit.encoderProgram().setFloat16Outputs(true); }, 1251},
  };
  for (const Case& c : cases) {
    double given = 0;
    EXPECT_EQ(matrixThrough(c.layout, c.adjust, &given), baseline) << c.what;
    EXPECT_EQ(given, c.melLength) << c.what;
  }
}

TEST_F(CtcKeywordSpotterTest, MissingOrMalformedOutputsFail) {
  struct Case {
    const char* what;
    CtcKitLayout layout;
    std::function<void(SyntheticCtcModels&)> adjust;
    std::string message;
  } cases[] = {
      // A declared output left out fails in the runtime, which names it.
      {"no mel features", {}, [](SyntheticCtcModels& kit) { kit.melProgram().omitOutput("melspectrogram_features"); },
       "Model MelSpectrogram.mlmodelc: the prediction did not produce output 'melspectrogram_features'"},
      {"mel length 0", {}, [](SyntheticCtcModels& kit) { kit.setMelLengthOverride(0); },
       "ASR processing failed: Invalid mel_length for CTC encoder input"},
      {"no CTC output declared", {.rawOutput = false, .plainOutput = false}, [](SyntheticCtcModels&) {},
       "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
       "ctc_head_output)"},
      {"rank-2 output", {}, [](SyntheticCtcModels& kit) { kit.setRank2Output(true); },
       "ASR processing failed: Unexpected CTC output rank: [188, 8]"},
  };
  for (const Case& c : cases) {
    SyntheticCtcModels kit(spotterScript(), spotterPieces(), c.layout);
    c.adjust(kit);
    const CtcKeywordSpotter spotter(kit.models(), kit.blankId());
    try {
      spotter.spotKeywordsWithLogProbs(spokenAudio(16000, {}), spotterVocabulary());
      ADD_FAILURE() << c.what;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << c.what;
      EXPECT_EQ(error.what(), c.message) << c.what;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed) << c.what;
      EXPECT_EQ(error.what(), c.message) << c.what;
    }
  }

  // The first failing chunk ends the computation.
  kit_.encoderProgram().failOnCall(2, "the second chunk failed");
  EXPECT_THROW(spotter_.spotKeywordsWithLogProbs(spokenAudio(480000, {}), {}), ml::MLError);
  EXPECT_EQ(kit_.melProgram().callCount(), 2);
}

// A NaN or +infinity made its frame's log-softmax NaN, which every path of
// the spotter scored as no match, so a model answering NaN found no term and
// said nothing: refused, naming the output and the element's logical index
// in either layout. -infinity is a token ruled out, and frames that stand
// for padding are not read.
TEST_F(CtcKeywordSpotterTest, NonFiniteCtcScoresFailNamingTheOutput) {
  CtcKitLayout vocabularyMajor;
  vocabularyMajor.vocabularyMajor = true;
  CtcKitLayout plainOnly;
  plainOnly.rawOutput = false;
  plainOnly.plainOutput = true;
  const struct {
    const char* what;
    CtcKitLayout layout;
    const char* output;
    std::int64_t index;  // frame 3, token 5
  } cases[] = {
      {"frame-major", {}, "ctc_head_raw_output", 3 * 8 + 5},
      {"vocabulary-major", vocabularyMajor, "ctc_head_raw_output", 5 * 188 + 3},
      {"plain output", plainOnly, "ctc_head_output", 3 * 8 + 5},
  };
  for (const auto& c : cases) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(bad));
      SyntheticCtcModels kit(spotterScript(), spotterPieces(), c.layout);
      kit.encoderProgram().overwriteOutputElement(c.output, c.index, bad);
      const CtcKeywordSpotter spotter(kit.models(), kit.blankId());
      if (bad < 0) {
        EXPECT_EQ(spotter.spotKeywordsWithLogProbs(spokenAudio(16000, {}), spotterVocabulary()).logProbs.size(), 13u);
        continue;
      }
      try {
        spotter.spotKeywordsWithLogProbs(spokenAudio(16000, {}), spotterVocabulary());
        ADD_FAILURE() << "no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.payload(), "CTC encoder output " + std::string(c.output) +
                                       " holds a value that is not finite at index " + std::to_string(c.index));
      }
    }
  }
  SyntheticCtcModels kit(spotterScript(), spotterPieces());
  kit.encoderProgram().overwriteOutputElement("ctc_head_raw_output", 187 * 8, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(CtcKeywordSpotter(kit.models(), kit.blankId())
                .spotKeywordsWithLogProbs(spokenAudio(16000, {}), spotterVocabulary())
                .logProbs.size(),
            13u);
}

TEST_F(CtcKeywordSpotterTest, FramelessOutputsAndShortChunks) {
  const std::vector<float> audio = spokenAudio(240001, {{kVellora, 185}});

  kit_.setFrameLimits({{0, 0}});
  auto result = spotter_.spotKeywordsWithLogProbs(std::span(audio).first(16000), spotterVocabulary());
  EXPECT_TRUE(result.logProbs.empty());
  EXPECT_EQ(result.frameDuration, 0.0);
  EXPECT_EQ(result.totalFrames, 0);

  // A first chunk without frames empties the result, though every chunk ran.
  kit_.melProgram().reset();
  kit_.encoderProgram().reset();
  kit_.setFrameLimits({{1, 0}});
  result = spotter_.spotKeywordsWithLogProbs(audio, spotterVocabulary());
  EXPECT_TRUE(result.logProbs.empty());
  EXPECT_TRUE(result.detections.empty());
  EXPECT_EQ(result.frameDuration, 0.0);
  EXPECT_EQ(kit_.melProgram().callCount(), 2);

  // A later chunk with fewer frames than the overlap (10 given, 2 of them
  // covering its samples) is averaged into the tail; nothing is appended.
  kit_.setFrameLimits({});
  const CtcLogProbMatrix first = spotter_.spotKeywordsWithLogProbs(std::span(audio).first(240000), {}).logProbs;
  const CtcLogProbMatrix second = spotter_.spotKeywordsWithLogProbs(std::span(audio).subspan(208000), {}).logProbs;
  kit_.encoderProgram().reset();
  kit_.setFrameLimits({{2, 10}});
  result = spotter_.spotKeywordsWithLogProbs(audio, {});
  ASSERT_EQ(result.totalFrames, kWindowFrames);
  CtcLogProbMatrix expected = first;
  expected[186] = averageLogProbFrames(first[186], second[0]);
  expected[187] = averageLogProbFrames(first[187], second[1]);
  EXPECT_EQ(result.logProbs, expected);
  EXPECT_NE(expected[186], first[186]);
}

TEST(CtcLogProbs, OverlapAverageIsTheLogOfTheMeanProbability) {
  const float minusInfinity = -kInfinity;
  const auto average = averageLogProbFrames({std::log(0.2f), minusInfinity, -3.0f, minusInfinity, 0.5f},
                                            {std::log(0.6f), -1.0f, -3.0f, minusInfinity});
  ASSERT_EQ(average.size(), 4u);  // the shorter frame's length
  EXPECT_NEAR(average[0], std::log(0.4f), 1e-6);
  EXPECT_NEAR(average[1], -1.0f - std::log(2.0f), 1e-6);
  EXPECT_NEAR(average[2], -3.0f, 1e-6);
  EXPECT_EQ(average[3], minusInfinity);
}

TEST(CtcLogProbs, LogSoftmaxWithTemperatureAndBlankBias) {
  const CtcLogProbMatrix raw = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f}};
  const CtcLogProbMatrix normalized = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 2.0f, 0.25f);
  ASSERT_EQ(normalized.size(), 3u);
  const double sum = std::exp(0.5) + std::exp(1.0) + std::exp(1.5);
  EXPECT_NEAR(normalized[0][0], 0.5 - std::log(sum), 1e-6);
  EXPECT_NEAR(normalized[0][1], 1.0 - std::log(sum) - 0.25, 1e-6);
  EXPECT_NEAR(normalized[0][2], 1.5 - std::log(sum), 1e-6);
  EXPECT_TRUE(normalized[1].empty());
  EXPECT_NEAR(normalized[2][1], -std::log(2.0) - 0.25, 1e-6);
  // A blank id outside the frame takes no bias.
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax({{0.0f, 0.0f}}, 5, 1.0f, 3.0f)[0],
            (std::vector<float>{-std::log(2.0f), -std::log(2.0f)}));
}

// Frames over tokens 0 to 7 and the blank 8, every value -30 but those given.
CtcLogProbMatrix handFrames(std::initializer_list<std::vector<std::pair<int, float>>> frames) {
  CtcLogProbMatrix matrix;
  for (const auto& values : frames) {
    std::vector<float> frame(9, -30.0f);
    for (const auto& [id, value] : values) frame[static_cast<std::size_t>(id)] = value;
    matrix.push_back(frame);
  }
  return matrix;
}

TEST_F(CtcKeywordSpotterTest, TermsAreChosenAndThresholdedByTokenCount) {
  const CtcKeywordSpotter spotter(kit_.models(), 8);
  // Tokens 0 to 6 in seven frames, each at -15.5: a seven-token term scores -15.5.
  CtcLogProbMatrix seven;
  for (int t = 0; t < 7; ++t) seven.push_back(handFrames({{{t, -15.5f}}})[0]);
  const Tokens all{0, 1, 2, 3, 4, 5, 6};
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Seven", {}, {}, {}, all)};
  EXPECT_TRUE(spotter.spotKeywordsFromLogProbs(seven, 0.08, vocabulary).detections.empty());  // bar -15
  const auto relaxed = spotter.spotKeywordsFromLogProbs(seven, 0.08, vocabulary, -12.0f);      // bar -16
  ASSERT_EQ(relaxed.detections.size(), 1u);
  EXPECT_FLOAT_EQ(relaxed.detections[0].score, -15.5f);
  EXPECT_DOUBLE_EQ(relaxed.detections[0].endTime, 7 * 0.08);
  EXPECT_TRUE(spotter.spotKeywordsFromLogProbs(seven, 0.08, vocabulary, -11.0f).detections.empty());  // bar -15

  // Token 0 then token 1, both clear.
  const CtcLogProbMatrix clear = handFrames({{{0, 0.0f}}, {{1, 0.0f}}, {{8, 0.0f}}});
  struct Case {
    const char* what;
    CustomVocabularyTerm term;
    int minTermLength;
    bool found;
  } cases[] = {
      {"two characters with minTermLength 3", CustomVocabularyTerm("Ve", {}, {}, {}, Tokens{0, 1}), 3, false},
      {"two characters with minTermLength 2", CustomVocabularyTerm("Ve", {}, {}, {}, Tokens{0, 1}), 2, true},
      {"characters, not bytes", CustomVocabularyTerm("\xC3\x89" "e\xCC\x81", {}, {}, {}, Tokens{0, 1}), 3, false},
      {"token ids without CTC ids", CustomVocabularyTerm("Vellora", {}, {}, Tokens{0, 1}), 3, true},
      {"empty CTC ids hide the token ids", CustomVocabularyTerm("Vellora", {}, {}, Tokens{0, 1}, Tokens{}), 3, false},
      {"no ids at all", CustomVocabularyTerm("Vellora"), 3, false},
      {"empty token ids", CustomVocabularyTerm("Vellora", {}, {}, Tokens{}), 3, false},
  };
  for (const Case& c : cases) {
    CustomVocabularyContext context;
    context.terms = {c.term};
    context.minTermLength = c.minTermLength;
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs(clear, 0.08, context).detections.size(), c.found ? 1u : 0u) << c.what;
  }
}

TEST_F(CtcKeywordSpotterTest, OverlappingHitsOfATermAreReportedOnce) {
  const CtcKeywordSpotter spotter(kit_.models(), 8);
  // Two peaks whose matches touch at frame 2: (0, 0, 2) and (-1, 2, 4).
  const CtcLogProbMatrix peaks = handFrames({{{0, 0.0f}}, {{1, 0.0f}}, {{0, -2.0f}}, {{1, 0.0f}}});
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Vellora", {}, {}, {}, Tokens{0, 1}),
                      CustomVocabularyTerm("Orvane", {}, {}, {}, Tokens{0, 1})};
  const auto result = spotter.spotKeywordsFromLogProbs(peaks, 0.5, vocabulary, -5.0f);
  ASSERT_EQ(result.detections.size(), 2u);  // once per term, never across terms
  for (const Detection& found : result.detections) {
    EXPECT_EQ(found.score, 0.0f);
    EXPECT_EQ(found.startFrame, 0);
    EXPECT_EQ(found.endFrame, 4);
    EXPECT_EQ(found.totalFrames, 4);
    EXPECT_DOUBLE_EQ(found.endTime, 2.0);
  }
  EXPECT_EQ(result.detections[0].term.text(), "Vellora");
  EXPECT_EQ(result.totalFrames, 4);
  EXPECT_EQ(result.logProbs, peaks);

  const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary);
  EXPECT_EQ(empty.frameDuration, 0.0);
  EXPECT_EQ(empty.totalFrames, 0);
  EXPECT_TRUE(empty.detections.empty());
}

TEST_F(CtcKeywordSpotterTest, NoSamplesRunNoModelAndNoTermsStillGiveTheMatrix) {
  const auto nothing = spotter_.spotKeywordsWithLogProbs({}, spotterVocabulary());
  EXPECT_TRUE(nothing.logProbs.empty());
  EXPECT_EQ(nothing.frameDuration, 0.0);
  EXPECT_EQ(kit_.melProgram().callCount(), 0);
  EXPECT_EQ(kit_.encoderProgram().callCount(), 0);

  const auto matrix = spotter_.spotKeywordsWithLogProbs(spokenAudio(32000, {{kVellora, 2}}), {});
  EXPECT_TRUE(matrix.detections.empty());
  EXPECT_EQ(matrix.totalFrames, 26);
  EXPECT_EQ(matrix.logProbs.size(), 26u);
  EXPECT_GT(matrix.frameDuration, 0.0);
}

TEST_F(CtcKeywordSpotterTest, ConstrainedSearchInsideAWindow) {
  const CtcKeywordSpotter spotter(kit_.models(), 8);
  // Token 3 then token 4 at frames 4 and 5; blanks free elsewhere.
  const CtcLogProbMatrix frames = handFrames({{{8, 0.0f}},
                                              {{8, 0.0f}},
                                              {{8, 0.0f}},
                                              {{8, 0.0f}},
                                              {{3, -1.0f}},
                                              {{4, -2.0f}},
                                              {{8, 0.0f}},
                                              {{8, 0.0f}}});
  using Match = CtcKeywordSpotter::ConstrainedMatch;
  const Tokens keyword{3, 4};
  EXPECT_EQ(spotter.ctcWordSpotConstrained(frames, keyword, 3, 7), (Match{-1.5f, 4, 6}));
  EXPECT_EQ(spotter.ctcWordSpotConstrained(frames, keyword, -5, 100), (Match{-1.5f, 4, 6}));
  // A wildcard takes a frame of its own: token 4 falls one frame late.
  EXPECT_EQ(spotter.ctcWordSpotConstrained(frames, Tokens{3, -1, 4}, 0, 8), (Match{-15.5f, 4, 7}));
  // Nothing to search, or nothing that can be reached: minus infinity, so
  // that no boost lifts a term with no evidence over anything.
  struct Case {
    const char* what;
    Tokens keyword;
    int start;
    int end;
    int frame;
  } nothing[] = {
      {"empty keyword", {}, -5, 8, 0},
      {"empty window", keyword, 6, 6, 6},
      {"window before its start", keyword, 7, 2, 7},
      {"window shorter than the keyword", keyword, 4, 5, 4},
      {"equal tokens without a blank between", {3, 3}, 4, 6, 4},
      {"a token no frame holds", {3, 40}, 0, 8, 0},
  };
  for (const Case& c : nothing) {
    const Match match = spotter.ctcWordSpotConstrained(frames, c.keyword, c.start, c.end);
    EXPECT_EQ(match.score, -kInfinity) << c.what;
    EXPECT_EQ(match.startFrame, c.frame) << c.what;
    EXPECT_EQ(match.endFrame, c.frame) << c.what;
  }
}

}  // namespace
}  // namespace kestrelvox
