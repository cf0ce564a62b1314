#include "kestrelvox/diarizer/offline/core/embedding_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<TimedEmbedding> twoEmbeddings() {
  TimedEmbedding a{3, 1, 10, 20, {1, 0}, 12.5, 12.75, {0.1f, -2.0f}, {0.25, 1e-05}};
  TimedEmbedding b{4, 0, 0, 588, {1}, 16.0, 26.0, {0.5f}, {-1.0}};
  return {a, b};
}

const AppLogger logger("OfflineDiarizer");

TEST(EmbeddingExportTest, WritesCompactJsonWithTheNineKeysInOrder) {
  test_support::TemporaryDirectory folder;
  const auto file = folder / "embeddings.json";
  EmbeddingExport::exportEmbeddings(twoEmbeddings(), {-2}, file.string(), logger);
  EXPECT_EQ(readAll(file),
            R"([{"chunkIndex":3,"speakerIndex":1,"startFrame":10,"endFrame":20,"startTime":12.5,"endTime":12.75,)"
            R"("embedding256":[0.1,-2.0],"rho128":[0.25,1e-05],"cluster":-2},)"
            R"({"chunkIndex":4,"speakerIndex":0,"startFrame":0,"endFrame":588,"startTime":16.0,"endTime":26.0,)"
            R"("embedding256":[0.5],"rho128":[-1.0],"cluster":-1}])");

  // A second export replaces the file; the records read back equal.
  EmbeddingExport::exportEmbeddings(twoEmbeddings(), {1, 0}, file.string(), logger);
  const auto records = EmbeddingExport::decode(readAll(file));
  EXPECT_EQ(records, EmbeddingExport::payloads(twoEmbeddings(), {1, 0}));
  EXPECT_EQ(records[0].embedding256[0], 0.1f);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(EmbeddingExportTest, RefusedRecordsAndMissingFoldersWriteNothing) {
  test_support::TemporaryDirectory folder;
  auto embeddings = twoEmbeddings();
  embeddings[1].rho128[0] = NAN;
  const auto file = folder / "embeddings.json";
  try {
    EmbeddingExport::exportEmbeddings(embeddings, {0, 1}, file.string(), logger);
    FAIL() << "NaN exported";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("rho128"), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("record 1"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_THROW(EmbeddingExport::exportEmbeddings(twoEmbeddings(), {0, 1}, (folder / "missing" / "e.json").string(),
                                                 logger),
               std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(EmbeddingExportTest, PublicChunkEmbeddings) {
  const auto chunks = EmbeddingExport::buildPublicChunkEmbeddings(twoEmbeddings(), {0, -2}, logger);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].speakerId, "S1");
  EXPECT_EQ(chunks[1].speakerId, "S-1");
  EXPECT_EQ(chunks[0].chunkIndex, 3);
  EXPECT_EQ(chunks[0].speakerIndex, 1);
  EXPECT_EQ(chunks[0].startTimeSeconds, 12.5);
  EXPECT_EQ(chunks[0].rho128, (std::vector<double>{0.25, 1e-05}));

  std::vector<ChunkEmbedding> mismatched{ChunkEmbedding{}};
  const std::string log = test_support::captureStderr(
      [&] { mismatched = EmbeddingExport::buildPublicChunkEmbeddings(twoEmbeddings(), {0}, logger); });
  EXPECT_TRUE(mismatched.empty());
  EXPECT_NE(log.find("buildPublicChunkEmbeddings: timedEmbeddings.count (2) != assignments.count (1); "
                     "chunkEmbeddings will be empty"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kestrelvox
