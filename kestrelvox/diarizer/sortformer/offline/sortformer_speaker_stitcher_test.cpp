#include "kestrelvox/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvox {
namespace {

using Map = std::vector<std::int64_t>;

TEST(SortformerSpeakerStitcher, MapsWindowSlotsOntoTheMatchingGlobalSlots) {
  // Three frames, each slot active in its own frames.
  const std::vector<float> global{0.9f, 0.0f, 0.1f, 0.0f,  //
                                  0.0f, 0.8f, 0.0f, 0.0f,  //
                                  0.0f, 0.0f, 0.0f, 0.9f};
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, global, 3, 4), (Map{0, 1, 2, 3}));

  // The window's slots 0 and 1 swapped.
  const std::vector<float> swapped{0.0f, 0.9f, 0.1f, 0.0f,  //
                                   0.8f, 0.0f, 0.0f, 0.0f,  //
                                   0.0f, 0.0f, 0.0f, 0.9f};
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, 3, 4), (Map{1, 0, 2, 3}));

  // Nothing to compare: the identity.
  const std::vector<float> silent(12, 0.0f);
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(silent, swapped, 3, 4), (Map{0, 1, 2, 3}));
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, std::vector<float>(11, 1.0f), 3, 4), (Map{0, 1, 2, 3}));
  EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, swapped, 0, 4), (Map{0, 1, 2, 3}));
  EXPECT_TRUE(SortformerSpeakerStitcher::alignment(global, swapped, 3, 0).empty());
}

}  // namespace
}  // namespace kestrelvox
