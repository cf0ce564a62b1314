#include "kestrelvox/asr/paraformer/paraformer_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/offline_asr/synthetic_paraformer.h"

namespace kestrelvox {
namespace paraformer_manager_test {

namespace ml = platform::ml;
using test_support::offline_asr::codedAudio;
using test_support::offline_asr::SyntheticParaformer;

const std::map<int, std::string> kPieces = {{5, "▁he"}, {6, "llo"}, {7, "▁wor"}, {8, "ld"},  {9, "ab@@"},
                                            {10, "cd"}, {11, "你"}, {12, "好"},  {13, "世"}, {14, "界"}};

std::vector<int> codesAt(std::size_t frames, const std::map<std::size_t, int>& placed) {
  std::vector<int> codes(frames, 0);
  for (const auto& [frame, code] : placed) codes[frame] = code;
  return codes;
}

std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    return error.what();
  } catch (const ml::MLError& error) {
    // The runtime's: an output the model left out.
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    return error.what();
  }
  return "no failure";
}

TEST(ParaformerManager, TranscribesCodedAudioFromAFile) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  const std::vector<float> audio = codedAudio({5, 5, 6, 0, 7, 7, 0, 8, 0});
  test_support::TemporaryDirectory dir;
  test_support::audio::writeAudioFile(dir / "coded.wav", {audio}, 16000, test_support::audio::FileKind::wav16);
  EXPECT_EQ(manager.transcribe(dir / "coded.wav"), "hello world");
  // The continuation mark stays in the plain text.
  EXPECT_EQ(manager.transcribe(codedAudio({9, 0, 10})), "ab@@cd");
  // Two half weights per run give the same embeddings.
  kit.setAlphaScript(SyntheticParaformer::AlphaScript::twoHalves);
  EXPECT_EQ(manager.transcribe(codedAudio({11, 11, 0, 12, 12, 12, 13, 13, 14, 14})), "你好世界");
}

TEST(ParaformerManager, SpecialAndUnknownIdsGiveNothing) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  // Frames carry 1, 2, an id without a piece (4), a word, and a silent frame
  // whose fired embedding is all zeros (the blank).
  kit.setAlphas(std::vector<float>{1, 1, 1, 1, 1});
  EXPECT_EQ(manager.transcribe(codedAudio({1, 2, 4, 11, 0})), "你");
}

TEST(ParaformerManager, CutsLongFeaturesTo512FramesWithAWarning) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  const std::vector<float> audio = codedAudio(codesAt(600, {{0, 11}, {511, 12}, {599, 13}}));
  std::string text;
  const std::string log = test_support::captureLog([&] { text = manager.transcribe(audio); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "audio too long (600 frames); truncating to 512")) << log;
  EXPECT_EQ(text, "你好");
  const auto calls = kit.encoderProgram().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs.multiArray("speech").shape(), (ml::Shape{1, 512, 560}));
  EXPECT_EQ(calls[0].values.at("speech_lengths"), std::vector<double>{512});
}

TEST(ParaformerManager, ShortFeaturesFillTheSmallestBucketAndTheDecoderGetsTheFrames) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  EXPECT_EQ(manager.transcribe(codedAudio(codesAt(100, {{3, 11}, {99, 12}}))), "你好");

  const auto encoder = kit.encoderProgram().calls();
  ASSERT_EQ(encoder.size(), 1u);
  EXPECT_EQ(encoder[0].inputs.multiArray("speech").shape(), (ml::Shape{1, 128, 560}));
  const std::vector<double>& speech = encoder[0].values.at("speech");
  EXPECT_EQ(speech[99 * 560], 12.0);
  EXPECT_EQ(std::count(speech.begin() + 100 * 560, speech.end(), 0.0), 28 * 560);
  EXPECT_EQ(encoder[0].values.at("speech_lengths"), std::vector<double>{100});

  const auto decoder = kit.decoderProgram().calls();
  ASSERT_EQ(decoder.size(), 1u);
  EXPECT_EQ(decoder[0].values.at("elen"), std::vector<double>{100});
  EXPECT_EQ(decoder[0].values.at("tn"), std::vector<double>{2});
  const std::vector<double>& enc = decoder[0].values.at("enc");
  EXPECT_EQ(enc[99 * 512 + 511], 12.0);
  EXPECT_EQ(std::count(enc.begin() + 100 * 512, enc.end(), 0.0), 412 * 512);
  const std::vector<double>& ac = decoder[0].values.at("ac");
  EXPECT_EQ(ac[0], 11.0);
  EXPECT_EQ(ac[512 + 511], 12.0);
  EXPECT_EQ(std::count(ac.begin() + 2 * 512, ac.end(), 0.0), 126 * 512);
}

TEST(ParaformerManager, NoFiredTokenGivesNothingWithoutTheDecoder) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  const std::vector<float> silence = codedAudio({0, 0, 0, 0});
  EXPECT_EQ(manager.transcribe(silence), "");
  EXPECT_TRUE(manager.transcribeWithTimestamps(silence).empty());
  EXPECT_EQ(kit.decoderProgram().callCount(), 0);
}

TEST(ParaformerManager, MoreThan128TokensAreCutWithAWarning) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  kit.setAlphas(std::vector<float>(150, 1.0f));
  std::string text;
  const std::string log =
      test_support::captureLog([&] { text = manager.transcribe(codedAudio(std::vector<int>(150, 11))); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "too many tokens (150); truncating to 128")) << log;
  std::string expected;
  for (int i = 0; i < 128; ++i) expected += "你";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(kit.decoderProgram().calls().at(0).values.at("tn"), std::vector<double>{128});
}

TEST(ParaformerManager, ReadsEveryOutputLayoutAndElementTypeAsWhatItIs) {
  const std::vector<float> audio = codedAudio({5, 6, 0, 7, 8});
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  const auto programs = {&kit.preprocessorProgram(), &kit.encoderProgram(), &kit.cifProgram(), &kit.decoderProgram()};
  for (auto* program : programs) program->setFloat16Outputs(true);
  EXPECT_EQ(manager.transcribe(audio), "hello world");
  for (auto* program : programs) {
    program->setFloat16Outputs(false);
    program->setStridedOutputs(true);
  }
  EXPECT_EQ(manager.transcribe(audio), "hello world");
  for (auto* program : programs) program->setStridedOutputs(false);
  for (const ml::DataType type : {ml::DataType::float64, ml::DataType::int32}) {
    kit.setEncoderOutputType(type);
    EXPECT_EQ(manager.transcribe(audio), "hello world") << ml::toString(type);
  }
}

TEST(ParaformerManager, MissingOrShortOutputsFailWithTheirMessages) {
  const std::vector<float> audio = codedAudio({5, 6, 0, 7, 8});
  const std::string prefix = "ASR processing failed: ";
  const std::string noEncoderOutput = prefix + "Paraformer encoder produced no `enc_out`";
  const std::string noAlphas = prefix + "Paraformer CifAlphas produced no `alphas`";
  const std::string noLogits = prefix + "Paraformer decoder produced no `logits`";
  struct Case {
    std::function<void(SyntheticParaformer&)> fault;
    std::string message;
  };
  const auto omitted = [](const std::string& bundle, const std::string& output) {
    return "Model Paraformer" + bundle + ".mlmodelc: the prediction did not produce output '" + output + "'";
  };
  const std::vector<Case> cases = {
      {[](SyntheticParaformer& kit) { kit.preprocessorProgram().omitOutput("features"); },
       omitted("Preprocessor", "features")},
      {[](SyntheticParaformer& kit) { kit.encoderProgram().omitOutput("enc_out"); }, omitted("Encoder", "enc_out")},
      {[](SyntheticParaformer& kit) { kit.cifProgram().omitOutput("alphas"); }, omitted("CifAlphas", "alphas")},
      {[](SyntheticParaformer& kit) { kit.decoderProgram().omitOutput("logits"); }, omitted("Decoder", "logits")},
      // Five frames, four tokens: outputs one short of them.
      {[](SyntheticParaformer& kit) { kit.shortenOutput("enc_out", 4); }, noEncoderOutput},
      {[](SyntheticParaformer& kit) { kit.shortenOutput("alphas", 4); }, noAlphas},
      {[](SyntheticParaformer& kit) { kit.shortenOutput("logits", 3); }, noLogits},
  };
  for (const Case& c : cases) {
    SyntheticParaformer kit(kPieces);
    ParaformerManager manager(kit.models());
    c.fault(kit);
    EXPECT_EQ(failureOf([&] { manager.transcribe(audio); }), c.message);
    EXPECT_EQ(failureOf([&] { manager.transcribeWithTimestamps(audio); }), c.message);
  }
}

// A NaN weight never fired and NaN never won the arg-max, so a model
// answering NaN gave an empty or a plausible transcript: both outputs are
// refused by name (a logit may be -infinity, a token ruled out).
TEST(ParaformerManager, NonFiniteOutputsFailNamingThem) {
  const std::vector<float> audio = codedAudio({5, 6, 0, 7, 8});
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    test_support::ml::ProgrammaticModel& (SyntheticParaformer::*program)() const;
    const char* output;
    std::int64_t index;
    std::vector<float> refused;
    const char* named;
  } cases[] = {
      {&SyntheticParaformer::cifProgram, "alphas", 2, {std::numeric_limits<float>::quiet_NaN(), inf, -inf},
       "Paraformer CifAlphas output alphas"},
      {&SyntheticParaformer::decoderProgram, "logits", 5, {std::numeric_limits<float>::quiet_NaN(), inf},
       "Paraformer decoder output logits"},
  };
  for (const auto& c : cases) {
    for (const float bad : c.refused) {
      SyntheticParaformer kit(kPieces);
      ParaformerManager manager(kit.models());
      (kit.*c.program)().overwriteOutputElement(c.output, c.index, bad);
      const std::string message = "ASR processing failed: " + std::string(c.named) +
                                  " holds a value that is not finite at index " + std::to_string(c.index);
      EXPECT_EQ(failureOf([&] { manager.transcribe(audio); }), message) << bad;
      EXPECT_EQ(failureOf([&] { manager.transcribeWithTimestamps(audio); }), message) << bad;
    }
  }
}

TEST(ParaformerManager, TimestampedUnitsFallOnTheLoudRunsOfTheirTokens) {
  SyntheticParaformer kit(kPieces);
  ParaformerManager manager(kit.models());
  // Runs of 60 ms frames with pauses between them.
  const std::vector<int> codes = {0, 0, 11, 11, 11, 0, 0, 0, 12, 12, 0, 0, 0, 13, 13, 13, 13, 0, 0, 0, 14, 14, 0, 0};
  const std::vector<TimestampedSegment> segments = manager.transcribeWithTimestamps(codedAudio(codes));
  const std::vector<std::string> texts = {"你", "好", "世", "界"};
  ASSERT_EQ(segments.size(), texts.size());
  std::size_t frame = 0;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    while (codes[frame] == 0) ++frame;
    const std::size_t first = frame;
    while (codes[frame] != 0) ++frame;
    EXPECT_EQ(segments[s].text, texts[s]);
    EXPECT_NEAR(segments[s].startTime, 0.06 * static_cast<double>(first), 0.02) << texts[s];
    EXPECT_NEAR(segments[s].endTime, 0.06 * static_cast<double>(frame), 0.02) << texts[s];
  }
}

}  // namespace paraformer_manager_test
}  // namespace kestrelvox
