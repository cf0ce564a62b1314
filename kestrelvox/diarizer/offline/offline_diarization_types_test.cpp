#include "kestrelvox/diarizer/offline/offline_diarization_types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrelvox {
namespace {

TEST(VBxOutputTest, ClusterCounts) {
  VBxOutput output;
  output.numClusters = 4;
  EXPECT_EQ(output.activeClusterCount(), 4);
  output.pi = {0.5, 1e-7, 2e-7, NAN};
  EXPECT_EQ(output.activeClusterCount(), 2);
  EXPECT_EQ(output.assignedClusterCount(), 2);  // no gamma: the active count

  output.gamma = FlatMatrix<double>::fromRows({{0.2, 0.8}, {0.9, 0.1}, {0.3, 0.7}});
  EXPECT_EQ(output.assignedClusterCount(), 2);
  output.gamma = FlatMatrix<double>::fromRows({{0.5, 0.5}, {0.5, 0.5}});
  EXPECT_EQ(output.assignedClusterCount(), 1);
  output.gamma = FlatMatrix<double>(2, 0);
  EXPECT_EQ(output.assignedClusterCount(), 2);
  EXPECT_FALSE(output.wasAdjusted);
  EXPECT_FALSE(output.originalClusterCount);
}

TEST(OfflineDiarizationErrorTest, Descriptions) {
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("").what(), "Processing failed: ");
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("FBank").what(), "Model not loaded: FBank");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
}

TEST(FlatMatrixTest, RowsMustBeEqual) {
  EXPECT_THROW(FlatMatrix<float>::fromRows({{1, 2}, {3}}), std::invalid_argument);
  EXPECT_THROW(FlatMatrix<float>(2, 2, std::vector<float>{1, 2, 3}), std::invalid_argument);
  const auto m = FlatMatrix<float>::fromRows({{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(m(2, 1), 6);
  EXPECT_EQ(m.row(1)[0], 3);
  EXPECT_EQ(m.toRows(), (std::vector<std::vector<float>>{{1, 2}, {3, 4}, {5, 6}}));
}

}  // namespace
}  // namespace kestrelvox
