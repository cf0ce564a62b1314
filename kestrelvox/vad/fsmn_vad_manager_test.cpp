#include "kestrelvox/vad/fsmn_vad_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/vad/synthetic_fsmn_vad.h"

namespace kestrelvox {
namespace fsmn_vad_manager_test {

namespace ml = platform::ml;
using test_support::vad::SyntheticFsmnVad;

std::vector<float> runs(const std::vector<std::pair<float, int>>& parts) {
  std::vector<float> frames;
  for (const auto& [value, count] : parts) frames.insert(frames.end(), static_cast<std::size_t>(count), value);
  return frames;
}

// The manager's own failures, and the runtime's for an output the model
// leaves out.
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed) << error.what();
    return error.what();
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed) << error.what();
    return error.what();
  }
  return "no failure";
}

TEST(FsmnVadDecide, SegmentsOfScriptedFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> silence;
    std::vector<FsmnVadSegment> expected;
  };
  const std::vector<Case> cases = {
      {"speech then silence", runs({{0.1f, 100}, {0.9f, 100}}), {{0, 1130}}},
      {"14 speech frames", runs({{0.1f, 14}}), {}},
      {"15 speech frames", runs({{0.1f, 15}}), {{0, 150}}},
      {"look-back", runs({{0.9f, 50}, {0.1f, 100}}), {{290, 1500}}},
      {"longest segment", runs({{0.1f, 7000}}), {{0, 60000}, {59660, 70000}}},
      {"window lags the frames", runs({{0.1f, 100}, {0.9f, 79}, {0.1f, 30}, {0.9f, 100}}), {{0, 1130}, {1580, 2220}}},
      {"exactly 0.2 is speech", runs({{0.2f, 15}}), {{0, 150}}},
      {"NaN is silence", runs({{0.1f, 14}, {nan, 1}}), {}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.name;
}

// 70 s whose hop f holds (f mod 1000 + 1) / 2048, so a frame repeated or
// lost at a chunk seam shifts every later probability.
TEST(FsmnVadManager, ScoresLongAudioInChunksWithoutGapsOrRepeatsAtTheSeams) {
  constexpr int kHops = 7000;
  std::vector<float> audio;
  std::vector<float> expected;
  for (int f = 0; f < kHops; ++f) {
    const float value = static_cast<float>(f % 1000 + 1) / 2048.0f;
    audio.insert(audio.end(), 160, value);
    expected.push_back(1.0f - value);
  }
  SyntheticFsmnVad vad;
  FsmnVadManager manager(vad.models());
  EXPECT_EQ(manager.silenceProbabilities(audio), expected);

  std::vector<ml::Shape> scored;
  for (const auto& call : vad.scorerProgram().calls()) scored.push_back(call.inputs.multiArray("feats").shape());
  EXPECT_EQ(scored, (std::vector<ml::Shape>{{1, 3072, 400}, {1, 3072, 400}, {1, 1024, 400}}));
  std::vector<ml::Shape> waveforms;
  for (const auto& call : vad.preprocessorProgram().calls())
    waveforms.push_back(call.inputs.multiArray("waveform").shape());
  // The later chunks start 2 frames before the end of what was collected.
  EXPECT_EQ(waveforms, (std::vector<ml::Shape>{{1, 488320}, {1, 488320}, {1, 1120000 - 976000}}));
  EXPECT_TRUE(manager.silenceProbabilities({}).empty());
}

TEST(FsmnVadManager, ChunksAnsweringTooFewFramesStopTheCollection) {
  // Two frames or fewer would send the next chunk back to (or before) the
  // start; the loop keeps what it has instead of running on forever.
  const std::vector<float> audio(1120000, 0.9f);
  for (const std::int64_t frames : {0, 1, 2}) {
    SyntheticFsmnVad vad;
    vad.limitFrames(frames);
    FsmnVadManager manager(vad.models());
    EXPECT_EQ(manager.silenceProbabilities(audio).size(), static_cast<std::size_t>(frames)) << frames;
    EXPECT_EQ(vad.preprocessorProgram().callCount(), 1) << frames;
  }
}

TEST(FsmnVadManager, MissingOrShortOutputsAndOversizedChunksFail) {
  const std::vector<float> audio(16000, 0.9f);
  {
    SyntheticFsmnVad vad;
    vad.preprocessorProgram().omitOutput("features");
    FsmnVadManager manager(vad.models());
    EXPECT_EQ(failureOf([&] { manager.detect(audio); }),
              "Model FsmnVadPreprocessor.mlmodelc: the prediction did not produce output 'features'");
  }
  {
    SyntheticFsmnVad vad;
    vad.scorerProgram().omitOutput("scores");
    FsmnVadManager manager(vad.models());
    EXPECT_EQ(failureOf([&] { manager.detect(audio); }),
              "Model FsmnVad.mlmodelc: the prediction did not produce output 'scores'");
  }
  {
    // 100 frames, scores for 99 of them.
    SyntheticFsmnVad vad;
    vad.limitScoredFrames(99);
    FsmnVadManager manager(vad.models());
    EXPECT_EQ(failureOf([&] { manager.detect(audio); }), "ASR processing failed: FSMN-VAD scorer produced no `scores`");
  }
  {
    // A hop of 150 samples gives 3255 frames for a full chunk.
    SyntheticFsmnVad vad;
    vad.setHop(150);
    FsmnVadManager manager(vad.models());
    const std::string message = failureOf([&] { manager.detect(std::vector<float>(488320, 0.5f)); });
    EXPECT_NE(message.find("3255"), std::string::npos) << message;
    EXPECT_EQ(vad.scorerProgram().callCount(), 0);
  }
}

// A NaN silence score compared as "not speech", so a scorer answering NaN
// found no speech and said nothing: the score is refused by name. Only the
// silence column is read; the other class may hold anything.
TEST(FsmnVadManager, NonFiniteSilenceScoresFailNamingTheOutput) {
  const std::vector<float> audio(16000, 0.9f);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SyntheticFsmnVad vad;
    vad.scorerProgram().overwriteOutputElement("scores", 40 * 2, bad);
    vad.scorerProgram().overwriteOutputElement("scores", 50 * 2 + 1, bad);
    FsmnVadManager manager(vad.models());
    EXPECT_EQ(failureOf([&] { manager.detect(audio); }),
              "ASR processing failed: FSMN-VAD scorer output scores holds a value that is not finite at index 80")
        << bad;
    vad.scorerProgram().reset();
    vad.scorerProgram().overwriteOutputElement("scores", 50 * 2 + 1, bad);
    EXPECT_EQ(manager.silenceProbabilities(audio).size(), 100u) << bad;
  }
}

// NaN audio read as silence and the detector found no speech, saying
// nothing: every entry point refuses it before the models run, naming the
// sample by its place in the audio given (a file's frame whatever its rate
// and channels).
TEST(FsmnVadManager, NonFiniteAudioIsRefusedNamingTheSample) {
  test_support::TemporaryDirectory folder;
  const std::filesystem::path wav = folder / "stereo.wav";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    const std::string problem = std::string("Audio sample 12345 is not finite (") + (bad != bad ? "nan" : "inf") + ")";
    std::vector<float> audio(16000, 0.5f);
    audio[12345] = bad;
    std::vector<float> left(30000, 0.25f), right(30000, 0.25f);
    right[12345] = bad;
    test_support::audio::writeAudioFile(wav, {left, right}, 44100, test_support::audio::FileKind::wavFloat);
    SyntheticFsmnVad vad;
    FsmnVadManager manager(vad.models());
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"detect", [&] { manager.detect(audio); }},
        {"file", [&] { manager.detect(wav); }},
        {"probabilities", [&] { manager.silenceProbabilities(audio); }},
        {"chunk", [&] { manager.chunkSilence(audio); }},
    };
    for (const auto& [name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << name << " " << bad << " accepted";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData) << name;
        EXPECT_EQ(error.payload(), problem) << name;
        EXPECT_EQ(std::string(error.what()), "Invalid audio data provided: " + problem) << name;
      }
    }
    EXPECT_EQ(vad.preprocessorProgram().callCount(), 0);
  }
}

TEST(FsmnVadManager, DetectsBothSpokenPhrasesOfAFile) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(KV_VAD_SPEECH_WAV);
  // The model reads loudness: the gain makes the phrases' quiet endings
  // speech, and the silence between them reads 0.
  SyntheticFsmnVad vad;
  vad.setGain(400.0f);
  FsmnVadManager manager(vad.models());
  const std::vector<FsmnVadSegment> segments = manager.detect(std::filesystem::path(KV_VAD_SPEECH_WAV));
  ASSERT_EQ(segments.size(), 2u);

  std::vector<std::int64_t> audibleMs;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.01f) audibleMs.push_back(static_cast<std::int64_t>(i) / 16);
  }
  ASSERT_FALSE(audibleMs.empty());
  std::size_t split = 0;  // first audible sample of the second phrase
  for (std::size_t k = 1; k < audibleMs.size(); ++k) {
    if (audibleMs[k] - audibleMs[k - 1] > 1000) split = k;
  }
  ASSERT_GT(split, 0u);
  EXPECT_LE(segments[0].startMs, audibleMs.front());
  EXPECT_GT(segments[0].endMs, audibleMs[split - 1]);
  EXPECT_LT(segments[0].endMs, audibleMs[split]);
  EXPECT_LE(segments[1].startMs, audibleMs[split]);
  EXPECT_GT(segments[1].startMs, audibleMs[split - 1]);
  EXPECT_GT(segments[1].endMs, audibleMs.back());
}

}  // namespace fsmn_vad_manager_test
}  // namespace kestrelvox
