#include "kestrelvox/diarizer/ls_eend/ls_eend_feature_provider.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support/diarizer/synthetic_ls_eend.h"

namespace kestrelvox {
namespace {

using test_support::diarizer::SyntheticLSEEND;

std::vector<float> window(const LSEENDInput& input) { return input.melFeatures().toFloatVector(); }
std::vector<float> mask(const LSEENDInput& input) { return input.decoderMask().toFloatVector(); }

TEST(StreamingChunkQueue, SizesWindowsAndCompaction) {
  // 16 kHz, hop 160, window 400, chunk 10 × subsampling 10, context 12.
  LSEENDMetadata m = SyntheticLSEEND::metadata();
  m.sampleRate = 16000;
  m.hopLength = 160;
  m.winLength = 400;
  StreamingChunkQueue audio(m.subsampling * m.chunkSize * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
  EXPECT_EQ(audio.chunkFloats(), 16000);
  EXPECT_EQ(audio.paddedChunkFloats(), 16352);
  StreamingChunkQueue mel(100, 12, 3, 23);
  EXPECT_EQ(mel.paddedChunkFloats() / 23, 115);
  EXPECT_EQ(m.melFrames(), 115);
  EXPECT_EQ(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2, 5376);

  StreamingChunkQueue small(3, 1, 1, 1);
  small.append(std::vector<float>{1, 2, 3});
  EXPECT_FALSE(small.popNextChunk());  // 4 unread, 5 needed
  small.append(std::vector<float>{4, 5, 6, 7, 8, 9});
  EXPECT_EQ(small.readyChunks(), 2);
  auto first = small.popNextChunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::vector<float>(first->begin(), first->end()), (std::vector<float>{0, 1, 2, 3, 4}));
  const auto all = small.popAllChunks();
  ASSERT_TRUE(all);
  EXPECT_EQ(std::vector<float>(all->begin(), all->end()), (std::vector<float>{3, 4, 5, 6, 7}));
  for (int i = 0; i < 40; ++i) small.append(std::vector<float>{static_cast<float>(10 + i)});
  EXPECT_EQ(small.unreadFloats(), 44);
  small.reset();
  EXPECT_EQ(small.unreadFloats(), 1);
}

TEST(LSEENDFeatureProvider, ChunksMasksSnapshotsAndResets) {
  const auto m = SyntheticLSEEND::metadata();
  const auto audio = SyntheticLSEEND::recording(std::vector<int>(60, 2));
  LSEENDFeatureProvider provider(m);
  provider.enqueueAudio(std::span<const float>(audio).first(7000), std::nullopt, true);
  EXPECT_FALSE(provider.emitNextChunk());  // less than one audio window

  provider.enqueueAudio(std::span<const float>(audio).subspan(7000), std::nullopt, true);
  const auto input = provider.emitNextChunk();
  ASSERT_TRUE(input);
  EXPECT_EQ(mask(*input), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(input->warmupFrames(), 2);
  const auto firstWindow = window(*input);
  auto snapshot = provider.takeSnapshot();
  input->state().decRetKv.setValue(0, 3.0);  // as a prediction would
  ASSERT_TRUE(provider.emitNextChunk());
  const auto secondWindow = window(*input);
  EXPECT_EQ(mask(*input), std::vector<float>(10, 1.0f));
  EXPECT_EQ(input->warmupFrames(), 0);
  // The second window starts one chunk (100 frames) later: the first's frames
  // 100-114 are its first 15.
  EXPECT_EQ(std::vector<float>(secondWindow.begin(), secondWindow.begin() + 15 * 23),
            std::vector<float>(firstWindow.begin() + 100 * 23, firstWindow.end()));

  // Rollback keeping the model state: queues come back, the state stays.
  provider.rollback(std::move(snapshot), true);
  EXPECT_EQ(input->state().decRetKv.value(0), 3.0);
  ASSERT_TRUE(provider.emitNextChunk());
  EXPECT_EQ(window(*input), secondWindow);
  auto again = provider.takeSnapshot();
  input->state().decRetKv.setValue(0, 4.0);
  provider.rollback(std::move(again), false);
  EXPECT_EQ(input->state().decRetKv.value(0), 3.0);

  // After a reset the warm-up mask returns and the state is zero.
  provider.reset();
  EXPECT_EQ(input->state().decRetKv.value(0), 0.0);
  provider.enqueueAudio(audio, std::nullopt, false);
  ASSERT_TRUE(provider.emitNextChunk());
  EXPECT_EQ(input->warmupFrames(), 2);
  EXPECT_EQ(window(*input), firstWindow);
}

TEST(LSEENDFeatureProvider, PiecesGiveTheSameChunksAsOneBlock) {
  const auto m = SyntheticLSEEND::metadata();
  std::vector<int> script;
  for (int f = 0; f < 90; ++f) script.push_back((f / 15) % 4);
  const auto audio = SyntheticLSEEND::recording(script);
  const auto chunks = [&](bool pieces) {
    LSEENDFeatureProvider provider(m);
    std::vector<std::vector<float>> out;
    std::mt19937 random(9);
    for (std::size_t at = 0; at < audio.size();) {
      const std::size_t size = pieces ? std::min<std::size_t>(audio.size() - at, random() % 3000 + 1) : audio.size();
      provider.enqueueAudio(std::span<const float>(audio).subspan(at, size), std::nullopt, random() % 2 == 0);
      at += size;
      while (auto input = provider.emitNextChunk()) out.push_back(window(*input));
    }
    provider.drainRightContextWithSilence(true);
    while (auto input = provider.emitNextChunk()) out.push_back(window(*input));
    return out;
  };
  const auto whole = chunks(false);
  EXPECT_GE(whole.size(), 8u);
  EXPECT_EQ(chunks(true), whole);
}

}  // namespace
}  // namespace kestrelvox
