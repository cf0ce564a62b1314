#include "kestrelvox/diarizer/ls_eend/ls_eend_diarizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/diarizer_protocol_suite.h"
#include "test_support/diarizer/synthetic_ls_eend.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using test_support::diarizer::SyntheticLSEEND;
using test_support::diarizer::slotTurns;

struct LSEENDKit {
  LSEENDKit() : bundle(model.install(folder.path())) {}

  std::shared_ptr<LSEENDModel> loaded() { return std::make_shared<LSEENDModel>(bundle, ml::ComputeUnits::cpuOnly); }
  std::shared_ptr<Diarizer> ready() { return std::make_shared<LSEENDDiarizer>(loaded()); }
  std::shared_ptr<Diarizer> withoutModel() { return std::make_shared<LSEENDDiarizer>(); }
  std::vector<int> voices() { return {1, 2, 3}; }
  std::vector<float> audio(const std::vector<int>& script) { return SyntheticLSEEND::recording(script); }
  double sampleRate() { return 8000.0; }
  bool isNotInitialized(const std::exception& error) {
    const auto* lseend = dynamic_cast<const LSEENDError*>(&error);
    return lseend && lseend->kind() == LSEENDError::Kind::notInitialized;
  }
  bool isInvalidAudio(const std::exception& error) {
    const auto* lseend = dynamic_cast<const LSEENDError*>(&error);
    return lseend && lseend->kind() == LSEENDError::Kind::invalidAudioData;
  }
  // Row 4 of [1, 10, 4]: past the first chunk's two warm-up rows.
  std::vector<test_support::diarizer::ModelOutputCase> modelOutputCases() {
    return {{&model.model(), "probs", 17, "LS-EEND model output probs holds a value that is not finite at index 17"}};
  }

  test_support::TemporaryDirectory folder;
  SyntheticLSEEND model;
  std::filesystem::path bundle;
};

}  // namespace
}  // namespace kestrelvox

namespace test_support::diarizer {
INSTANTIATE_TYPED_TEST_SUITE_P(LSEEND, DiarizerProtocol, ::testing::Types<kestrelvox::LSEENDKit>);
}  // namespace test_support::diarizer

namespace kestrelvox {
namespace {

class LSEENDStreaming : public ::testing::Test {
 protected:
  std::unique_ptr<LSEENDDiarizer> ready() { return std::make_unique<LSEENDDiarizer>(kit_.loaded()); }
  static std::vector<float> frames(std::vector<int> script) { return SyntheticLSEEND::recording(script); }
  LSEENDKit kit_;
};

TEST_F(LSEENDStreaming, WarmupFramesAreDroppedOncePerStream) {
  auto diarizer = ready();
  EXPECT_EQ(diarizer->numSpeakers(), 4);
  EXPECT_EQ(diarizer->targetSampleRate(), 8000);
  EXPECT_DOUBLE_EQ(*diarizer->modelFrameHz(), 1.0 / static_cast<double>(0.1f));
  EXPECT_FALSE(diarizer->process(frames(std::vector<int>(5, 1)), std::nullopt));
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  // 2.1 s: one audio chunk and the context for one feature chunk.
  auto update = diarizer->process(frames(std::vector<int>(16, 1)), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 8);
  update = diarizer->process(frames(std::vector<int>(10, 2)), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 10);
  diarizer->reset();
  update = diarizer->process(frames(std::vector<int>(22, 1)), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 8);
  EXPECT_NO_THROW(LSEENDDiarizer().addAudio({}));
}

TEST_F(LSEENDStreaming, WholeRecordingsKeepOnlyEnrolledSpeakers) {
  std::vector<int> script(5, 0);
  script.insert(script.end(), 30, 1);
  script.insert(script.end(), 10, 0);
  auto diarizer = ready();
  diarizer->timeline()->upsertSpeaker("enrolled", 2);
  auto timeline = diarizer->processComplete(frames(script), std::nullopt, std::nullopt, true);
  EXPECT_EQ(timeline->speakers().at(2)->name(), "enrolled");
  EXPECT_TRUE(timeline->hasSegments());
  timeline = diarizer->processComplete(frames(script), std::nullopt, std::nullopt, true);
  EXPECT_FALSE(timeline->speakers().contains(2));
  timeline->upsertSpeaker("again", 2);
  timeline = diarizer->processComplete(frames(script), std::nullopt, true, true);
  EXPECT_TRUE(timeline->speakers().contains(2));
}

TEST_F(LSEENDStreaming, EnrolmentRefusalRollsEverythingBack) {
  auto diarizer = ready();
  // A named on its slot, then streaming of A.
  ASSERT_TRUE(diarizer->enrollSpeaker(frames(std::vector<int>(30, 1)), std::nullopt, "A", false));
  diarizer->process(frames(std::vector<int>(25, 1)), std::nullopt);
  const auto before = diarizer->timeline()->takeSnapshot();
  const auto framesBefore = diarizer->numFramesProcessed();

  // "B" spoken by A lands on A's named slot: refused, all as it was.
  EXPECT_FALSE(diarizer->enrollSpeaker(frames(std::vector<int>(30, 1)), std::nullopt, "B", false));
  const auto after = diarizer->timeline()->takeSnapshot();
  EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
  EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
  EXPECT_EQ(after.scratches, before.scratches);
  EXPECT_EQ(diarizer->numFramesProcessed(), framesBefore);
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "A");
  // The next chunk continues the stream as if nothing happened.
  auto reference = ready();
  ASSERT_TRUE(reference->enrollSpeaker(frames(std::vector<int>(30, 1)), std::nullopt, "A", false));
  reference->process(frames(std::vector<int>(25, 1)), std::nullopt);
  const auto more = frames(std::vector<int>(20, 2));
  EXPECT_EQ(diarizer->process(more, std::nullopt)->chunkResult.finalizedPredictions,
            reference->process(more, std::nullopt)->chunkResult.finalizedPredictions);

  // Without a name on an empty timeline: the best slot, frames reset.
  auto fresh = ready();
  const auto speaker = fresh->enrollSpeaker(frames(std::vector<int>(30, 3)), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->index(), 0);
  EXPECT_EQ(fresh->timeline()->numFrames(), 0);
  EXPECT_EQ(fresh->timeline()->speakers().size(), 1u);
}

TEST_F(LSEENDStreaming, CleanupFinalizeAndFailures) {
  auto diarizer = ready();
  std::vector<int> script(5, 0);
  script.insert(script.end(), 20, 1);
  script.insert(script.end(), 10, 0);
  diarizer->process(frames(script), std::nullopt);
  diarizer->finalizeSession();
  const auto turns = slotTurns(*diarizer->timeline());
  // Feeding on after finalizing: no turn is emitted twice.
  std::vector<int> more(20, 2);
  more.insert(more.end(), 10, 0);
  diarizer->process(frames(more), std::nullopt);
  diarizer->finalizeSession();
  const auto later = slotTurns(*diarizer->timeline());
  ASSERT_TRUE(turns.contains(0)) << turns.size();
  ASSERT_TRUE(later.contains(0));
  EXPECT_EQ(later.at(0), turns.at(0));

  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  EXPECT_FALSE(diarizer->numSpeakers());
  EXPECT_EQ(slotTurns(*diarizer->timeline()), later);
  EXPECT_THROW(diarizer->process(), LSEENDError);

  // The second chunk fails: the first chunk's frames are in the timeline.
  auto failing = ready();
  kit_.model.model().reset();
  kit_.model.model().failOnCall(2);
  EXPECT_THROW(failing->process(frames(std::vector<int>(60, 1)), std::nullopt), ml::MLError);
  EXPECT_EQ(failing->numFramesProcessed(), 8);

  // An enrolment failing on its second chunk leaves everything as before.
  auto enrolling = ready();
  std::vector<int> quietThenA(8, 0);
  quietThenA.insert(quietThenA.end(), 25, 1);
  enrolling->process(frames(quietThenA), std::nullopt);
  const auto snapshot = enrolling->timeline()->takeSnapshot();
  kit_.model.model().reset();
  kit_.model.model().failOnCall(2);
  EXPECT_THROW(enrolling->enrollSpeaker(frames(std::vector<int>(40, 2)), std::nullopt, "B", false), ml::MLError);
  EXPECT_EQ(enrolling->timeline()->takeSnapshot().finalizedPredictions, snapshot.finalizedPredictions);
  EXPECT_EQ(enrolling->numFramesProcessed(), snapshot.numFinalizedFrames);
  ASSERT_TRUE(enrolling->timeline()->speakers().contains(0));
  EXPECT_EQ(enrolling->timeline()->speakers().at(0)->name(), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
