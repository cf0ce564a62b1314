#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/operating_system_version.h"
#include "test_support/base/capture_log.h"
#include "test_support/pocket_tts/pocket_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
namespace pml = platform::ml;
using Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;
using Placement = PocketTtsModelPlacement;
using test_support::captureLog;
using test_support::loggedAtWarningOrAbove;

struct Collected {
  std::vector<Frame> frames;
  std::string error;  // empty when the stream ended normally
};

Collected collect(const AsyncStream<Frame>& stream) {
  Collected result;
  try {
    while (auto frame = stream.next()) result.frames.push_back(std::move(*frame));
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

bool silent(const Frame& frame) {
  return std::all_of(frame.samples.begin(), frame.samples.end(), [](float s) { return s == 0; });
}

std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The kit's default script: the end of speech at step 4 of every chunk,
// silence from there on (at temperature 0).
constexpr int kEosStep = 4;

class PocketTtsSessionTest : public kit::PocketTtsHubTest {
 protected:
  void SetUp() override {
    PocketTtsHubTest::SetUp();
    models.writePack(languageRoot("english"), {.files = {.voiceCacheSeqLen = 4}});
  }
  std::shared_ptr<PocketTtsModelStore> load(Placement placement) {
    auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt,
                                                       PocketTtsPrecision::int8, placement);
    store->loadIfNeeded();
    return store;
  }
  // The frames a chunk of `text` yields with the end of speech at step 4.
  static int framesOf(const Synth::TextChunk& chunk) {
    const Synth::NormalizedText normalized =
        Synth::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
    return std::min(Synth::estimateMaxFrames(chunk.text),
                    kEosStep + normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection);
  }

  kit::PocketTtsKitModels models{6};
};

TEST_F(PocketTtsSessionTest, UtterancesChunksAndFramesOnEveryPath) {
  const std::string second =
      "The quick brown fox jumps over the lazy dog near the river bank today. It was a bright cold day in April, "
      "and the clocks were striking thirteen while everyone slept.";
  for (const Placement placement : {Placement::gpu, Placement::ane, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    const auto store = load(placement);
    const Synth::Context::Scope scope(store);
    const PocketTtsVoiceData voice = store->voiceData("alba");
    const auto session = Synth::makeSession(voice, 0.0f, 7, PocketTtsLanguage::english);
    session->enqueue(" \n\t ");
    session->enqueue("Hello there.");
    session->enqueue(second);
    session->finish();
    session->enqueue("Never spoken.");
    const Collected got = collect(session->frames());
    EXPECT_EQ(got.error, "");

    const auto chunks = Synth::chunkTextWithMetadata(second, store->constants()->tokenizer, 50,
                                                     PocketTtsLanguage::english);
    ASSERT_GE(chunks.size(), 2u);
    std::vector<std::tuple<int, int, int, int>> expected;  // utterance, chunk, count, frame
    for (int f = 0; f < framesOf({"Hello there.", false}); ++f) expected.emplace_back(0, 0, 1, f);
    for (std::size_t c = 0; c < chunks.size(); ++c)
      for (int f = 0; f < framesOf(chunks[c]); ++f)
        expected.emplace_back(1, static_cast<int>(c), static_cast<int>(chunks.size()), f);
    ASSERT_EQ(got.frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Frame& frame = got.frames[i];
      EXPECT_EQ(std::make_tuple(*frame.utteranceIndex, frame.chunkIndex, frame.chunkCount, frame.frameIndex),
                expected[i])
          << i;
      ASSERT_EQ(frame.samples.size(), 1920u);
      EXPECT_TRUE(std::all_of(frame.samples.begin(), frame.samples.end(), [](float s) { return std::isfinite(s); }));
      EXPECT_EQ(silent(frame), frame.frameIndex >= kEosStep) << i;
    }
  }
}

TEST_F(PocketTtsSessionTest, FinishCancelAndTheFrameStreamsEnd) {
  const auto store = load(Placement::gpu);
  const Synth::Context::Scope scope(store);
  const PocketTtsVoiceData voice = store->voiceData("alba");
  {
    const auto session = Synth::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english);
    session->finish();
    const Collected got = collect(session->frames());
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.error, "");
  }
  {
    // Waiting for text: cancel returns once the loop stopped; again at once.
    const auto session = Synth::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english);
    session->cancel();
    session->cancel();
    EXPECT_TRUE(session->frames().isFinished());
    EXPECT_EQ(collect(session->frames()).error, "");
  }
  {
    // Between frames.
    const auto session = Synth::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english);
    models.stacked().flowLM().model().reset();
    models.stacked().flowLM().model().setCost(std::chrono::milliseconds(5));
    session->enqueue("Hello there, how are you doing today?");
    const AsyncStream<Frame> frames = session->frames();
    ASSERT_TRUE(frames.next());
    session->cancel();
    const int steps = models.stacked().flowLM().model().callCount();
    const Collected rest = collect(frames);
    EXPECT_EQ(rest.error, "");
    EXPECT_LT(steps, 9);
    session->enqueue("More.");
    EXPECT_EQ(models.stacked().flowLM().model().callCount(), steps);
    models.stacked().flowLM().model().setCost(std::chrono::microseconds(0));
  }
  {
    // The consumer cancels its stream: generation stops, text is dropped.
    const auto session = Synth::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english);
    const AsyncStream<Frame> frames = session->frames();
    models.stacked().flowLM().model().reset();
    session->enqueue("Hello there.");
    ASSERT_TRUE(frames.next());
    frames.cancel();
    session->cancel();  // waits for the loop
    const int steps = models.stacked().flowLM().model().callCount();
    session->enqueue("Hello again.");
    EXPECT_EQ(models.stacked().flowLM().model().callCount(), steps);
  }
}

TEST_F(PocketTtsSessionTest, AFailingPredictionEndsTheStreamAfterItsFrames) {
  for (const Placement placement : {Placement::gpu, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    const auto store = load(placement);
    const Synth::Context::Scope scope(store);
    const auto session = Synth::makeSession(store->voiceData("alba"), 0.7f, 1, PocketTtsLanguage::english);
    auto& model = placement == Placement::gpu ? models.stacked().flowLM().model() : models.stateModel().model();
    model.reset();
    model.failOnCall(placement == Placement::gpu ? 3 : 4);  // the state path's first call is the text prefill
    session->enqueue("Hello there.");
    session->enqueue("Never spoken.");
    const Collected got = collect(session->frames());
    EXPECT_EQ(got.frames.size(), 2u);
    EXPECT_NE(got.error.find("Injected prediction failure"), std::string::npos) << got.error;
    session->cancel();
    EXPECT_EQ(model.callCount(), placement == Placement::gpu ? 3 : 4);
  }
}

TEST_F(PocketTtsSessionTest, VoicesArePreparedOnce) {
  const PocketTtsVoiceData cloned{.audioPrompt = std::vector<float>(125 * 1024, 0.5f), .promptLength = 125};
  {
    const auto store = load(Placement::gpu);
    const Synth::Context::Scope scope(store);
    auto& prefill = models.stacked().condPrefill().model();
    prefill.reset();
    std::string log = captureLog([&] { Synth::makeSession(store->voiceData("alba"), 0.7f, 1, PocketTtsLanguage::english); });
    EXPECT_EQ(prefill.callCount(), 0);
    EXPECT_NE(log.find("Session voice prefill at position 4"), std::string::npos) << log;
    Synth::makeSession(cloned, 0.7f, 1, PocketTtsLanguage::english);
    ASSERT_EQ(prefill.callCount(), 1);
    EXPECT_EQ(prefill.calls()[0].inputs.featureValue("valid_len")->multiArrayValue().value(0), 126);
    log = captureLog([&] { Synth::makeSession(PocketTtsVoiceData{}, 0.7f, 1, PocketTtsLanguage::english); });
    EXPECT_NE(log.find("Session voice prefill at position 0"), std::string::npos) << log;
  }
  {
    // The state path makes its engine and voice snapshot on the first chunk
    // only.
    const auto store = load(Placement::aneState);
    const Synth::Context::Scope scope(store);
    auto& state = models.stateModel().model();
    state.reset();
    const auto session = Synth::makeSession(cloned, 0.0f, 1, PocketTtsLanguage::english);
    std::string log = captureLog([&] {
      session->enqueue("Hello there.");
      session->enqueue("Hello again.");
      session->finish();
      EXPECT_EQ(collect(session->frames()).error, "");
    });
    EXPECT_EQ(occurrences(log, "Session state voice snapshot ready at position 126"), 1u) << log;
    int prefills = 0;
    for (const auto& call : state.calls()) prefills += call.functionName == "prefill";
    EXPECT_EQ(prefills, 1 + 2);  // the voice (126 rows, one window), then each text's one chunk
  }
}

TEST_F(PocketTtsSessionTest, PreparationFailures) {
  const PocketTtsVoiceData cloned{.audioPrompt = std::vector<float>(2 * 1024), .promptLength = 2};
  EXPECT_EQ(kit::processingFailure([&] { Synth::makeSession(cloned, 0.7f, 1, PocketTtsLanguage::english); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  EXPECT_EQ(kit::processingFailure([&] { Synth::makeStateSession(cloned, 0.7f, 1, PocketTtsLanguage::english, 50); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");

  const auto gpu = load(Placement::gpu);
  {
    const Synth::Context::Scope scope(gpu);
    try {
      Synth::makeStateSession(cloned, 0.7f, 1, PocketTtsLanguage::english, 50);
      FAIL() << "no error";
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.text(), "PocketTTS state models not loaded");
    }
    const platform::sys::ScopedOperatingSystemVersion sonoma({14, 0, 0});
    EXPECT_EQ(kit::processingFailure([&] { Synth::makeStateSession(cloned, 0.7f, 1, PocketTtsLanguage::english, 50); }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
              "multifunction CoreML models).");
  }

  // A pack without the BOS-before-voice vector (its loader refuses one of
  // another size, so that check is met only by voice data made elsewhere).
  const test_support::TemporaryDirectory base;
  const fs::path root = base / "Models" / "pocket-tts" / "v2.1" / "english";
  models.writePack(root, {.files = {.bosBeforeVoice = false}});
  auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base.path());
  store->loadIfNeeded();  // the backfill's 404 is only logged
  const Synth::Context::Scope scope(store);
  EXPECT_EQ(kit::processingFailure([&] { Synth::makeSession(cloned, 0.7f, 1, PocketTtsLanguage::english); }),
            "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. "
            "Re-download the language pack to get constants_bin/bos_before_voice.bin.");
}

TEST_F(PocketTtsSessionTest, SeedsAndTheCacheCapacity) {
  for (const Placement placement : {Placement::gpu, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    const auto store = load(placement);
    const Synth::Context::Scope scope(store);
    const PocketTtsVoiceData voice = store->voiceData("alba");
    const auto run = [&](std::optional<std::uint64_t> seed) {
      const auto session = Synth::makeSession(voice, 0.7f, seed, PocketTtsLanguage::english);
      session->enqueue("Hello there.");
      session->finish();
      return collect(session->frames()).frames;
    };
    const std::vector<Frame> first = run(42);
    EXPECT_EQ(run(42), first);
    EXPECT_NE(run(std::nullopt), run(std::nullopt));
    EXPECT_FALSE(silent(first[kEosStep]));  // the noise reaches the audio
  }

  // A voice that leaves the cache nearly full: the chunk stops with one
  // warning where the next step would pass it, and the session goes on.
  const test_support::TemporaryDirectory base;
  const fs::path root = base / "Models" / "pocket-tts" / "v2.1" / "english";
  models.writePack(root, {.files = {.voiceCacheSeqLen = 480}});
  models.script().eosLogit = [](const kit::FlowStepInfo&) { return -10.0f; };
  for (const Placement placement : {Placement::gpu, Placement::aneState}) {
    SCOPED_TRACE(std::string(toString(placement)));
    auto store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, base.path(),
                                                       PocketTtsPrecision::int8, placement);
    store->loadIfNeeded();
    const Synth::Context::Scope scope(store);
    const auto session = Synth::makeSession(store->voiceData("alba"), 0.7f, 1, PocketTtsLanguage::english);
    Collected got;
    const std::string log = captureLog([&] {
      session->enqueue("Hi.");
      session->enqueue("Yo.");
      session->finish();
      got = collect(session->frames());
    });
    EXPECT_EQ(got.error, "");
    std::size_t warnings = 0;  // one per chunk, in the console format
    for (std::size_t at = log.find("] [WARN] [Kestrelvox.PocketTtsSession] Session chunk 0"); at != std::string::npos;
         at = log.find("] [WARN] [Kestrelvox.PocketTtsSession] Session chunk 0", at + 1))
      warnings += log.substr(at, log.find('\n', at) - at).find("leaves no room in its 512 positions") != std::string::npos;
    EXPECT_EQ(warnings, 2u) << log;
    EXPECT_TRUE(loggedAtWarningOrAbove(log, "Session chunk 0")) << log;
    ASSERT_FALSE(got.frames.empty());
    EXPECT_EQ(*got.frames.back().utteranceIndex, 1);
    EXPECT_LT(got.frames.size(), 2u * 32);
  }
}

}  // namespace
}  // namespace kestrelvox
