#include "kestrelvox/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "test_support/process/process_helpers.h"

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

// Our slot mapping for each of the oracle's problems
// (sortformer_stitcher_oracle.py): the global slot of each window slot.
void stitcherOracleAnswers(std::istream& in, std::ostream& out) {
  std::string command;
  while (in >> command) {
    if (command != "align") {
      ADD_FAILURE() << "unknown oracle problem " << command;
      break;
    }
    std::int64_t frames = 0, slots = 0;
    in >> frames >> slots;
    std::vector<float> global(static_cast<std::size_t>(frames * slots));
    std::vector<float> window(global.size());
    for (auto& v : global) in >> v;
    for (auto& v : window) in >> v;
    const Map map = SortformerSpeakerStitcher::alignment(global, window, frames, slots);
    for (std::size_t i = 0; i < map.size(); ++i) out << (i ? " " : "") << map[i];
    out << '\n';
  }
}

// The chosen slot mapping scores as well as scipy's optimum on random sparse
// activity whose best assignment is unique.
TEST(SortformerSpeakerStitcher, ScipyOracle) {
  const auto verdict = test_support::process::askPythonOracle(KV_STITCHER_ORACLE, stitcherOracleAnswers);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
}

}  // namespace
}  // namespace kestrelvox
