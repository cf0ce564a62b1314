#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_frame_stream.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "kestrelvox/tts/shared/audio_post_processor.h"
#include "test_support/base/capture_log.h"
#include "test_support/pocket_tts/pocket_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
using Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;
using Placement = PocketTtsModelPlacement;
using test_support::captureLog;

struct Drained {
  std::vector<Frame> frames;
  std::string error;
};

Drained drain(PocketTtsFrameStream& stream) {
  Drained run;
  try {
    while (auto frame = stream.next()) run.frames.push_back(std::move(*frame));
  } catch (const std::exception& error) {
    run.error = error.what();
  }
  return run;
}

std::vector<int> frameIndices(const std::vector<Frame>& frames) {
  std::vector<int> indices;
  for (const Frame& frame : frames) indices.push_back(frame.frameIndex);
  return indices;
}

std::vector<int> upTo(int last) {
  std::vector<int> indices;
  for (int i = 0; i <= last; ++i) indices.push_back(i);
  return indices;
}

class PocketTtsStreamingTest : public kit::PocketTtsHubTest {
 protected:
  void SetUp() override {
    PocketTtsHubTest::SetUp();
    models.writePack(languageRoot("english"));
  }
  std::shared_ptr<PocketTtsModelStore> load(Placement placement) {
    auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt,
                                                       PocketTtsPrecision::int8, placement);
    store->loadIfNeeded();
    return store;
  }
  PocketTtsFrameStream stream(const std::string& text, std::optional<std::uint64_t> seed = 1,
                              float temperature = 0.0f) {
    return Synth::synthesizeStreaming(text, "alba", temperature, seed, 50, PocketTtsLanguage::english);
  }
  void eosAt(int step, float logit = 5.0f) {
    models.script().eosLogit = [step, logit](const kit::FlowStepInfo& info) {
      return info.step >= step ? logit : -10.0f;
    };
  }

  kit::PocketTtsKitModels models{6};
};

TEST_F(PocketTtsStreamingTest, ChunksEndOfSpeechAndBudgets) {
  for (const Placement placement : {Placement::gpu, Placement::ane, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    const auto store = load(placement);
    const Synth::Context::Scope scope(store);
    eosAt(5);
    struct Case {
      const char* text;
      std::vector<int> indices;
    };
    const Case cases[] = {
        {"Hello there.", upTo(9)},                        // short: 3 frames after the end, + 2
        {"One two three four five six seven.", upTo(7)},  // long: 1 frame after the end, + 2
    };
    for (const Case& c : cases) {
      PocketTtsFrameStream frames = stream(c.text);
      const Drained run = drain(frames);
      EXPECT_EQ(run.error, "");
      EXPECT_EQ(frameIndices(run.frames), c.indices) << c.text;
      for (const Frame& frame : run.frames) {
        EXPECT_EQ(frame.utteranceIndex, placement == Placement::aneState ? std::optional<int>(0) : std::nullopt);
        EXPECT_EQ(frame.samples.size(), 1920u);
      }
    }
    // A logit of exactly -4 is no end: the whole budget, 25 frames for an
    // empty text (one chunk). A session skips blank text, so the stateful
    // placement speaks none.
    eosAt(0, -4.0f);
    PocketTtsFrameStream empty = stream("");
    const Drained run = drain(empty);
    EXPECT_EQ(frameIndices(run.frames), placement == Placement::aneState ? std::vector<int>{} : upTo(24));
    if (!run.frames.empty()) {
      EXPECT_EQ(run.frames.back().chunkCount, 1);
    }
  }
}

TEST_F(PocketTtsStreamingTest, ChunksRestartTheirFramesAndSeedsRepeat) {
  const auto store = load(Placement::gpu);
  const Synth::Context::Scope scope(store);
  const std::string text =
      "The quick brown fox jumps over the lazy dog near the river bank today. It was a bright cold day in April, "
      "and the clocks were striking thirteen while everyone slept.";
  PocketTtsFrameStream first = stream(text, 9, 0.7f);
  const Drained a = drain(first);
  ASSERT_GE(a.frames.back().chunkCount, 2);
  int chunk = 0;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].chunkCount, a.frames.back().chunkCount);
    if (a.frames[i].chunkIndex != chunk) {
      EXPECT_EQ(a.frames[i].chunkIndex, chunk + 1);
      EXPECT_EQ(a.frames[i].frameIndex, 0);
      chunk = a.frames[i].chunkIndex;
    }
  }
  EXPECT_EQ(chunk, a.frames.back().chunkCount - 1);
  PocketTtsFrameStream again = stream(text, 9, 0.7f);
  EXPECT_EQ(drain(again).frames, a.frames);
  PocketTtsFrameStream unseeded1 = stream(text, std::nullopt, 0.7f);
  PocketTtsFrameStream unseeded2 = stream(text, std::nullopt, 0.7f);
  EXPECT_NE(drain(unseeded1).frames, drain(unseeded2).frames);
}

TEST_F(PocketTtsStreamingTest, StoppingAndFailing) {
  const auto store = load(Placement::gpu);
  const Synth::Context::Scope scope(store);
  auto& flowLM = models.stacked().flowLM().model();
  // Dropping the stream after the first frame stops before the next step:
  // a second step, if it starts, waits until the consumer has let go.
  std::atomic<bool> dropped{false};
  models.script().eosLogit = [&dropped](const kit::FlowStepInfo& info) {
    for (int waited = 0; info.step == 1 && !dropped && waited < 5000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -10.0f;
  };
  flowLM.reset();
  {
    PocketTtsFrameStream frames = stream("Hello there, this is a somewhat longer sentence.");
    ASSERT_TRUE(frames.next());
    frames.cancel();
    dropped = true;
  }
  // The second step either never started or was held until the stream
  // ended; no third one follows.
  EXPECT_LE(flowLM.callCount(), 2);
  eosAt(4);

  // A failing prediction ends the stream after the frames already made.
  auto& decoder = models.flowDecoder().model();
  decoder.reset();
  decoder.failOnCall(3);
  PocketTtsFrameStream failing = stream("Hello there.");
  const Drained run = drain(failing);
  EXPECT_EQ(run.frames.size(), 2u);
  EXPECT_NE(run.error.find("Injected prediction failure"), std::string::npos) << run.error;

  // What a run cannot start without fails the call itself.
  const auto unloaded = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt);
  const Synth::Context::Scope empty(unloaded);
  try {
    Synth::synthesizeStreaming("Hi.", PocketTtsVoiceData{}, 0.7f, 1, 50, PocketTtsLanguage::english);
    FAIL() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.text(), "PocketTTS constants not loaded");
  }
}

// A chunk ends where the next step would pass the 512-position cache.
TEST_F(PocketTtsStreamingTest, ChunksStopAtTheCacheCapacity) {
  models.writePack(languageRoot("english"), {.files = {.voiceCacheSeqLen = 480}});
  eosAt(1000);
  const auto store = load(Placement::gpu);
  const Synth::Context::Scope scope(store);
  Drained run;
  const std::string log = captureLog([&] {
    PocketTtsFrameStream frames = stream("Hi.");
    run = drain(frames);
  });
  EXPECT_EQ(run.error, "");
  EXPECT_FALSE(run.frames.empty());
  EXPECT_LT(run.frames.size(), 32u);
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Stream chunk 1 stopped at step " +
                                                            std::to_string(run.frames.size())))
      << log;
}

TEST_F(PocketTtsStreamingTest, WholeTextSynthesis) {
  const auto store = load(Placement::gpu);
  const Synth::Context::Scope scope(store);
  PocketTtsFrameStream frames = stream("Hello there.", 3, 0.7f);
  std::vector<float> joined;
  const Drained run = drain(frames);
  for (const Frame& frame : run.frames) joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());

  const Synth::SynthesisResult plain =
      Synth::synthesize("Hello there.", "alba", 0.7f, 3, false, 50, PocketTtsLanguage::english);
  EXPECT_EQ(plain.samples, joined);
  EXPECT_EQ(plain.frameCount, static_cast<int>(run.frames.size()));
  EXPECT_EQ(plain.samples.size(), 1920u * static_cast<std::size_t>(plain.frameCount));
  EXPECT_FALSE(plain.eosStep);
  EXPECT_EQ(plain.audio.size(), 44 + 2 * plain.samples.size());
  const Synth::SynthesisResult deEssed =
      Synth::synthesize("Hello there.", "alba", 0.7f, 3, true, 50, PocketTtsLanguage::english);
  std::vector<float> expected = joined;
  AudioPostProcessor::applyTtsPostProcessing(expected, 24000, -3.0f, false);
  EXPECT_EQ(deEssed.samples, expected);

  // A stop request throws instead of returning part of the audio.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(Synth::synthesize("Hello there.", "alba", 0.7f, 3, false, 50, PocketTtsLanguage::english,
                                 stop.get_token()),
               CancellationError);

  // No frames: a WAV of its header only.
  const auto state = load(Placement::aneState);
  const Synth::Context::Scope stateScope(state);
  const Synth::SynthesisResult none =
      Synth::synthesize(" \n ", "alba", 0.7f, 3, true, 50, PocketTtsLanguage::english);
  EXPECT_EQ(none.frameCount, 0);
  EXPECT_TRUE(none.samples.empty());
  EXPECT_EQ(none.audio.size(), 44u);
}

}  // namespace
}  // namespace kestrelvox
