#include "kestrelvox/shared/ml/diarizer_error.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

TEST(DiarizerError, Descriptions) {
  EXPECT_STREQ(DiarizerError::processingFailed("x y").what(), "Processing failed: x y");
  EXPECT_EQ(DiarizerError::processingFailed("x y").message(), "x y");
  EXPECT_STREQ(DiarizerError::notInitialized().what(), "Diarization system not initialized. Call initialize() first.");
  EXPECT_STREQ(DiarizerError::modelDownloadFailed().what(), "Failed to download required models.");
  EXPECT_STREQ(DiarizerError::modelCompilationFailed().what(), "Failed to compile CoreML models.");
  EXPECT_STREQ(DiarizerError::embeddingExtractionFailed().what(), "Failed to extract speaker embedding from audio.");
  EXPECT_STREQ(DiarizerError::invalidAudioData().what(), "Invalid audio data provided.");
  EXPECT_STREQ(DiarizerError::memoryAllocationFailed().what(), "Failed to allocate ANE-aligned memory.");
  EXPECT_STREQ(DiarizerError::invalidArrayBounds().what(), "Array bounds exceeded for zero-copy view.");
  EXPECT_EQ(DiarizerError::invalidArrayBounds().kind(), DiarizerError::Kind::invalidArrayBounds);
}

}  // namespace
}  // namespace kestrelvox
