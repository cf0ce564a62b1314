#include "kestrelvox/diarizer/sortformer/sortformer_diarizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"
#include "kestrelvox/diarizer/sortformer/sortformer_feature_loader.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/diarizer_protocol_suite.h"
#include "test_support/diarizer/synthetic_sortformer.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::diarizer::SyntheticSortformer;
using test_support::diarizer::slotTurns;

constexpr int kA = 2, kB = 5, kC = 8;

SortformerModels modelsOf(const SyntheticSortformer& kit, const std::filesystem::path& bundle) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  return SortformerModels(kit.config(), ml::Model::load(bundle, configuration), 0.0);
}

struct SortformerKit {
  SortformerKit() : bundle(model.install(folder.path())) {}

  std::shared_ptr<Diarizer> ready() {
    auto diarizer = std::make_shared<SortformerDiarizer>();
    diarizer->initialize(modelsOf(model, bundle));
    return diarizer;
  }
  std::shared_ptr<Diarizer> withoutModel() { return std::make_shared<SortformerDiarizer>(); }
  std::vector<int> voices() { return {kA, kB, kC}; }
  std::vector<float> audio(const std::vector<int>& script) { return SyntheticSortformer::recording(script); }
  double sampleRate() { return 16000.0; }
  bool isNotInitialized(const std::exception& error) {
    const auto* sortformer = dynamic_cast<const SortformerError*>(&error);
    return sortformer && sortformer->kind() == SortformerError::Kind::notInitialized;
  }
  bool isInvalidAudio(const std::exception& error) {
    const auto* sortformer = dynamic_cast<const SortformerError*>(&error);
    return sortformer && sortformer->kind() == SortformerError::Kind::invalidAudioData;
  }
  std::vector<test_support::diarizer::ModelOutputCase> modelOutputCases() {
    return {{&model.model(), "speaker_preds_out", 5,
             "Inference failed: Sortformer model output speaker_preds_out holds a value that is not finite at index 5"},
            {&model.model(), "chunk_pre_encoder_embs_out", 515,
             "Inference failed: Sortformer model output chunk_pre_encoder_embs_out holds a value that is not finite "
             "at index 515"}};
  }

  test_support::TemporaryDirectory folder;
  SyntheticSortformer model;
  std::filesystem::path bundle;
};

}  // namespace
}  // namespace kestrelvox

namespace test_support::diarizer {
INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerProtocol, ::testing::Types<kestrelvox::SortformerKit>);
}  // namespace test_support::diarizer

namespace kestrelvox {
namespace {

class SortformerStreaming : public ::testing::Test {
 protected:
  std::unique_ptr<SortformerDiarizer> ready(DiarizerTimelineConfig timeline = DiarizerTimelineConfig::sortformerDefault) {
    auto diarizer = std::make_unique<SortformerDiarizer>(SortformerConfig::defaults(), timeline);
    diarizer->initialize(modelsOf(kit_.model, kit_.bundle));
    kit_.model.clearCalls();
    return diarizer;
  }
  // Voices in 80 ms frames: A, a pause, B, a pause, C.
  static std::vector<int> script(int frames = 120) {
    std::vector<int> s(static_cast<std::size_t>(frames), 0);
    for (int f = 0; f < frames; ++f) s[static_cast<std::size_t>(f)] = f % 40 < 15 ? (f / 40 == 0 ? kA : f / 40 == 1 ? kB : kC) : 0;
    return s;
  }
  SortformerKit kit_;
};

TEST_F(SortformerStreaming, ChunksNeedTheirRightContextAndRunTogether) {
  auto diarizer = ready();
  const auto audio = SyntheticSortformer::recording(script());
  diarizer->addAudio(std::span<const float>(audio).first(16679));
  EXPECT_FALSE(diarizer->process());
  diarizer->addAudio(std::span<const float>(audio).subspan(16679, 1));
  auto first = diarizer->process();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->chunkResult.startFrame, 0);
  EXPECT_EQ(first->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(first->chunkResult.tentativeFrameCount, 7);

  // Much more audio: one update covering every complete chunk.
  diarizer->addAudio(std::span<const float>(audio).subspan(16680, 64000));
  const auto second = diarizer->process();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chunkResult.startFrame, 6);
  EXPECT_GT(second->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(second->chunkResult.finalizedFrameCount % 6, 0);
  EXPECT_FALSE(diarizer->process());
  EXPECT_EQ(diarizer->numFramesProcessed(), 6 + second->chunkResult.finalizedFrameCount);

  // The first chunk had no left context, the later ones one frame of it.
  const auto calls = kit_.model.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].chunkLength, 104);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].chunkLength, 112);
}

TEST_F(SortformerStreaming, EndOfStream) {
  kit_.model.model().setRecordValues(true);
  auto diarizer = ready();
  // Audio ending on a tone: the end padding continues it so that its
  // pre-emphasised value is zero, as a centred whole-recording analysis has.
  auto audio = SyntheticSortformer::recording(script(60));
  audio.back() = 0.25f;
  diarizer->process(audio, std::nullopt);
  ASSERT_TRUE(diarizer->finalizeSession());
  SortformerFeatureLoader loader(SortformerConfig::defaults(), audio);
  std::optional<SortformerFeatureLoader::Chunk> last;
  while (auto chunk = loader.next()) last = std::move(chunk);
  ASSERT_TRUE(last);
  const auto seen = kit_.model.model().calls().back().values.at("chunk");
  ASSERT_EQ(kit_.model.calls().back().chunkLength, last->chunkLength);
  for (std::size_t i = 0; i < last->chunkFeatures.size(); ++i) {
    ASSERT_NEAR(seen[i], last->chunkFeatures[i], 1e-4) << i;
  }
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), diarizer->numFramesProcessed());

  // Later audio is dropped with one warning until reset().
  const auto log = test_support::captureStderr([&] {
    diarizer->addAudio(audio);
    EXPECT_FALSE(diarizer->process(audio, std::nullopt));
  });
  EXPECT_EQ(log.find("Audio added after finalizeSession is ignored"), log.rfind("Audio added after finalizeSession"));
  EXPECT_NE(log.find("Audio added after finalizeSession is ignored; call reset() to start a new session"),
            std::string::npos);
  diarizer->reset();
  EXPECT_TRUE(diarizer->process(audio, std::nullopt));

  // No audio at all: nothing to deliver, but the stream ends.
  auto empty = ready();
  EXPECT_FALSE(empty->finalizeSession());
  EXPECT_FALSE(empty->process(audio, std::nullopt));
  EXPECT_EQ(empty->timeline()->numFrames(), 0);
}

TEST_F(SortformerStreaming, WholeRecordings) {
  auto diarizer = ready();
  // Too short for one chunk: no model call, nothing in the timeline.
  const auto timeline = diarizer->processComplete(std::vector<float>(16367, 0.01f), std::nullopt, std::nullopt, true);
  EXPECT_TRUE(kit_.model.calls().empty());
  EXPECT_EQ(timeline->numFrames(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);

  // Without finalizing, the last right context stays tentative.
  const auto audio = SyntheticSortformer::recording(script());
  std::vector<std::int64_t> progress;
  diarizer->processComplete(audio, std::nullopt, std::nullopt, false,
                            [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                              EXPECT_EQ(total, static_cast<std::int64_t>(audio.size()));
                              progress.push_back(chunks);
                              EXPECT_LE(done, total);
                            });
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
  EXPECT_EQ(progress.size(), kit_.model.calls().size());
  EXPECT_EQ(diarizer->numFramesProcessed(), diarizer->timeline()->numFrames());

  // A two-slot timeline configuration still gets the model's four slots.
  EXPECT_EQ(ready(DiarizerTimelineConfig::defaults(2, 0.08f))->timeline()->speakerCapacity(), 4);

  // Streaming after a whole recording: the first chunk has no left context,
  // so its six own frames are delivered in full.
  diarizer->addAudio(audio);
  const auto update = diarizer->process();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount % 6, 0);

  // The debug line goes to standard output.
  SortformerConfig debug;
  debug.debugMode = true;
  SortformerDiarizer verbose(debug);
  verbose.initialize(modelsOf(kit_.model, kit_.bundle));
  testing::internal::CaptureStdout();
  verbose.processComplete(audio, std::nullopt, std::nullopt, true);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[DEBUG] Phase 2 complete: diarizerChunks=", 0), 0u) << out;
}

TEST_F(SortformerStreaming, Enrolment) {
  auto diarizer = ready();
  std::string log = test_support::captureStderr([&] {
    EXPECT_FALSE(diarizer->enrollSpeaker(SyntheticSortformer::recording(std::vector<int>(6, kB)), std::nullopt, "B",
                                         false));
  });
  EXPECT_NE(log.find("Failed to enroll speaker named 'B': not enough audio was provided. Please provide at least 1.04 "
                     "seconds of speech."),
            std::string::npos)
      << log;

  const auto voiceB = SyntheticSortformer::recording(std::vector<int>(37, kB));
  const auto b = diarizer->enrollSpeaker(voiceB, std::nullopt, "B", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index(), 0);
  // The same voice again lands on B's slot: refused without overwriting.
  log = test_support::captureStderr([&] { EXPECT_FALSE(diarizer->enrollSpeaker(voiceB, std::nullopt, "Bee", false)); });
  EXPECT_NE(log.find("diarizer matched existing speaker 'B' at index 0 and overwritingAssignedSpeakerName=false"),
            std::string::npos)
      << log;
  EXPECT_EQ(b->name(), "B");
  const auto renamed = diarizer->enrollSpeaker(voiceB, std::nullopt, "Bee", true);
  EXPECT_EQ(renamed, b);
  EXPECT_EQ(b->name(), "Bee");

  // A whole recording right after enrolment keeps the cache and the speaker.
  const auto recording = SyntheticSortformer::recording(script());
  EXPECT_GT(diarizer->state().fifoLength, 0);
  auto timeline = diarizer->processComplete(recording, std::nullopt, std::nullopt, true);
  EXPECT_EQ(timeline->speakers().at(0), b);
  // B's turns land on B's slot although A speaks first.
  EXPECT_NEAR(slotTurns(*timeline).at(0).front().first, 40, 2);

  // After streaming, a whole recording starts from an empty cache and
  // without speakers: A, first to speak, takes slot 0.
  diarizer->process(recording, std::nullopt);
  timeline = diarizer->processComplete(recording, std::nullopt, std::nullopt, true);
  EXPECT_NE(timeline->speakers().at(0), b);
  EXPECT_NEAR(slotTurns(*timeline).at(0).front().first, 0, 2);
}

TEST_F(SortformerStreaming, FailuresKeepWhatRan) {
  const auto audio = SyntheticSortformer::recording(script());
  // The reference: the same audio without a failure.
  auto reference = ready();
  reference->process(audio, std::nullopt);
  reference->finalizeSession();
  const auto expected = slotTurns(*reference->timeline());

  // The third chunk fails: the first two are delivered, the third stays
  // buffered, and the turns keep their times.
  auto diarizer = ready();
  kit_.model.model().reset();
  kit_.model.model().failOnCall(3);
  EXPECT_THROW(diarizer->process(audio, std::nullopt), ml::MLError);
  EXPECT_EQ(diarizer->numFramesProcessed(), 12);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 12);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
  diarizer->process();
  diarizer->finalizeSession();
  EXPECT_EQ(slotTurns(*diarizer->timeline()), expected);

  // An enrolment that fails leaves the timeline as a refusal does.
  auto enrolling = ready();
  enrolling->timeline()->upsertSpeaker("kept", 3);
  kit_.model.model().reset();
  kit_.model.model().failOnCall(2);
  EXPECT_THROW(enrolling->enrollSpeaker(SyntheticSortformer::recording(std::vector<int>(60, kB)), std::nullopt, "B",
                                        false),
               ml::MLError);
  EXPECT_FALSE(enrolling->timeline()->hasSegments());
  EXPECT_EQ(enrolling->timeline()->speakers().size(), 1u);
  EXPECT_EQ(enrolling->timeline()->numFrames(), 0);

  // Cancellation mid-way through a long run keeps the chunks that ran.
  kit_.model.model().reset();
  kit_.model.model().setCost(std::chrono::milliseconds(5));
  auto slow = ready();
  std::stop_source stop;
  std::jthread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kit_.model.calls().size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.request_stop();
  });
  EXPECT_THROW(slow->process(audio, std::nullopt, stop.get_token()), CancellationError);
  EXPECT_GE(slow->numFramesProcessed(), 18);
  EXPECT_EQ(slow->timeline()->numFinalizedFrames(), slow->numFramesProcessed());
  kit_.model.model().setCost(std::chrono::microseconds(0));
}

}  // namespace
}  // namespace kestrelvox
