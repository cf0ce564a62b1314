#include "kestrelvox/asr/sense_voice/sense_voice_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/offline_asr/synthetic_sense_voice.h"

namespace kestrelvox {
namespace sense_voice_manager_test {

using test_support::offline_asr::codedAudio;
using test_support::offline_asr::SyntheticSenseVoice;

// Codes are token ids; 9 marks positions read past the valid ones.
const std::map<int, std::string> kPieces = {{5, "▁he"}, {6, "llo"}, {7, "▁wor"}, {8, "ld"}, {9, "▁PAST"}};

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
  } catch (const platform::ml::MLError& error) {
    // The runtime's: an output the model left out.
    EXPECT_EQ(error.code(), platform::ml::MLError::Code::predictionFailed);
    return error.what();
  }
  return "no failure";
}

TEST(SenseVoiceManager, GreedyCtcDropsBlanksAndMergesRuns) {
  const std::vector<int> argmax = {0, 7, 7, 0, 7, 9, 9};
  EXPECT_EQ(SenseVoiceManager::collapseGreedy(argmax), (std::vector<std::int64_t>{7, 7, 9}));
  EXPECT_TRUE(SenseVoiceManager::collapseGreedy({}).empty());
}

TEST(SenseVoiceManager, TranscribesCodedAudioFromAFileWithoutItsTags) {
  SyntheticSenseVoice kit(kPieces);
  SenseVoiceManager manager(kit.models());
  // Runs of a code give one piece; a pause between equal codes gives two.
  const std::vector<float> audio = codedAudio({5, 5, 6, 0, 0, 7, 8, 8, 0, 5, 0, 5, 6, 0});
  test_support::TemporaryDirectory dir;
  test_support::audio::writeAudioFile(dir / "coded.wav", {audio}, 16000, test_support::audio::FileKind::wav16);
  EXPECT_EQ(manager.transcribe(dir / "coded.wav"), "hello world he hello");

  // The encoder's query positions spell tags only: silence reads as "".
  EXPECT_EQ(manager.transcribe(codedAudio({0, 0, 0})), "");
}

TEST(SenseVoiceManager, CutsLongFeaturesTo1800FramesWithAWarning) {
  SyntheticSenseVoice kit(kPieces);
  kit.markPositionsPastLength(9);
  SenseVoiceManager manager(kit.models(), 3, 14);
  const std::vector<float> audio = codedAudio(codesAt(2000, {{0, 5}, {1799, 7}, {1999, 8}}));
  std::string text;
  const std::string log = test_support::captureLog([&] { text = manager.transcribe(audio); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Audio exceeds max length; truncating 2000 → 1800 frames"))
      << log;
  // Frame 1799 is the last read (position 1803); frame 1999 is cut.
  EXPECT_EQ(text, "he wor");

  const auto calls = kit.encoderProgram().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs.multiArray("speech").shape(), (platform::ml::Shape{1, 1800, 560}));
  EXPECT_EQ(calls[0].values.at("speech_lengths"), std::vector<double>{1800});
  EXPECT_EQ(calls[0].values.at("language"), std::vector<double>{3});
  EXPECT_EQ(calls[0].values.at("textnorm"), std::vector<double>{14});
}

TEST(SenseVoiceManager, ShortFeaturesFillTheirBucketWithZerosAndOnlyValidPositionsAreRead) {
  SyntheticSenseVoice kit(kPieces);
  kit.markPositionsPastLength(9);
  SenseVoiceManager manager(kit.models());
  const std::vector<float> audio = codedAudio(codesAt(300, {{0, 5}, {299, 7}}));
  EXPECT_EQ(manager.transcribe(audio), "he wor");

  const auto calls = kit.encoderProgram().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs.multiArray("speech").shape(), (platform::ml::Shape{1, 512, 560}));
  const std::vector<double>& speech = calls[0].values.at("speech");
  EXPECT_EQ(speech[299 * 560], 7.0);
  EXPECT_EQ(std::count(speech.begin() + 300 * 560, speech.end(), 0.0), 212 * 560);
  EXPECT_EQ(calls[0].values.at("speech_lengths"), std::vector<double>{300});
  EXPECT_EQ(calls[0].values.at("language"), std::vector<double>{0});
  EXPECT_EQ(calls[0].values.at("textnorm"), std::vector<double>{15});

  // Fewer positions than T + 4: the word at frame 299 (position 303) is gone.
  kit.limitPositions(303);
  EXPECT_EQ(manager.transcribe(audio), "he");
}

TEST(SenseVoiceManager, ReadsHalfAndStridedScoresAndReportsMissingOutputs) {
  SyntheticSenseVoice kit(kPieces);
  SenseVoiceManager manager(kit.models());
  const std::vector<float> audio = codedAudio({5, 6, 0, 7, 8});
  kit.preprocessorProgram().setFloat16Outputs(true);
  kit.encoderProgram().setFloat16Outputs(true);
  EXPECT_EQ(manager.transcribe(audio), "hello world");
  kit.preprocessorProgram().setFloat16Outputs(false);
  kit.encoderProgram().setFloat16Outputs(false);
  kit.preprocessorProgram().setStridedOutputs(true);
  kit.encoderProgram().setStridedOutputs(true);
  EXPECT_EQ(manager.transcribe(audio), "hello world");

  kit.encoderProgram().omitOutput("ctc_logits");
  EXPECT_EQ(failureOf([&] { manager.transcribe(audio); }),
            "Model SenseVoiceSmall.mlmodelc: the prediction did not produce output 'ctc_logits'");
  kit.preprocessorProgram().omitOutput("features");
  EXPECT_EQ(failureOf([&] { manager.transcribe(audio); }),
            "Model SenseVoicePreprocessor.mlmodelc: the prediction did not produce output 'features'");
}

// NaN never won the arg-max, so an encoder answering NaN still gave a
// plausible transcript: a NaN or +infinity among the CTC scores read is
// refused by name; -infinity is a token ruled out.
TEST(SenseVoiceManager, NonFiniteScoresFailNamingTheOutput) {
  const std::vector<float> audio = codedAudio({5, 6, 0, 7, 8});
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SyntheticSenseVoice kit(kPieces);
    SenseVoiceManager manager(kit.models());
    kit.encoderProgram().overwriteOutputElement("ctc_logits", 2, bad);
    EXPECT_EQ(failureOf([&] { manager.transcribe(audio); }),
              bad < 0 ? "no failure"
                      : "ASR processing failed: SenseVoice encoder output ctc_logits holds a value that is not finite "
                        "at index 2")
        << bad;
  }
}

}  // namespace sense_voice_manager_test
}  // namespace kestrelvox
