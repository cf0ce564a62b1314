#include "kestrelvox/download/model_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrelvox/shared/base/text_format.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

using test_support::captureStderr;

class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.path();
  }

  void write(const std::string& relative, std::size_t size = 0) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << std::string(size, 'x');
  }

  test_support::TemporaryDirectory scratch;
  fs::path root;
};

TEST_F(ModelCacheTest, MissingAndIncompleteNames) {
  write("Good.mlmodelc/coremldata.bin");
  write("Good.mlmodelc/weights/weight.bin");
  write("Leftover.mlmodelc/coremldata.bin");
  write("Leftover.mlmodelc/weights/weight.bin.partial");
  write("NoData.mlmodelc/model.mil");
  write("Plain.mlmodelc");
  write("vocab.json");
  write("config.json.partial");
  fs::create_directories(root / "Empty.mlmodelc");

  const std::set<std::string> names{"Good.mlmodelc", "Leftover.mlmodelc", "NoData.mlmodelc", "Plain.mlmodelc",
                                    "Empty.mlmodelc", "vocab.json", "config.json", "Absent.mlmodelc"};
  EXPECT_EQ(ModelCache::missingModels(root, names), (Names{"Absent.mlmodelc", "config.json"}));
  std::vector<std::string> incomplete;
  const std::string log = captureStderr([&] { incomplete = ModelCache::incompleteFiles(root, names); });
  EXPECT_EQ(incomplete, (Names{"Absent.mlmodelc", "Empty.mlmodelc", "Leftover.mlmodelc", "NoData.mlmodelc",
                               "Plain.mlmodelc", "config.json"}));
  // Asking is no failure: an unfinished download (a repair's, say) leaves
  // bundles without their data, and the answer is to fetch them.
  EXPECT_EQ(log, "");
  EXPECT_TRUE(ModelCache::missingModels(root, {}).empty());
  EXPECT_TRUE(ModelCache::incompleteFiles(root, {}).empty());
}

TEST_F(ModelCacheTest, LayoutErrorsCarryCodePathAndDescription) {
  write("Plain.mlmodelc");
  write("NoData.mlmodelc/model.mil");
  struct Case {
    std::string name;
    ModelLayoutError::Code code;
    fs::path path;
    std::string description;
  };
  const Case cases[] = {
      {"Absent.mlmodelc", ModelLayoutError::Code::noSuchFile, root / "Absent.mlmodelc",
       "Model file not found: Absent.mlmodelc"},
      {"Plain.mlmodelc", ModelLayoutError::Code::fileReadCorrupt, root / "Plain.mlmodelc",
       "Model path is not a directory: Plain.mlmodelc"},
      {"NoData.mlmodelc", ModelLayoutError::Code::fileReadCorrupt, root / "NoData.mlmodelc" / "coremldata.bin",
       "Missing coremldata.bin in model: NoData.mlmodelc"},
  };
  for (const auto& c : cases) {
    std::optional<ModelLayoutError> caught;
    const std::string log = captureStderr([&] {
      try {
        ModelCache::validateCompiledModelLayout(root / c.name, c.name);
      } catch (const ModelLayoutError& error) {
        caught = error;
      }
    });
    ASSERT_TRUE(caught) << c.name;
    EXPECT_EQ(caught->code(), c.code) << c.name;
    EXPECT_EQ(caught->filePath(), c.path) << c.name;
    EXPECT_EQ(caught->what(), c.description);
    // A bundle that is to be loaded and lacks its data is a failure.
    EXPECT_EQ(log.find("[ERROR] [Kestrelvox.DownloadUtils] Missing coremldata.bin in NoData.mlmodelc\n") !=
                  std::string::npos,
              c.name == "NoData.mlmodelc")
        << log;
  }
}

TEST_F(ModelCacheTest, BlockingFilesAreReplacedOnlyBelowTheModelsRoot) {
  const fs::path models = root / "models";
  fs::create_directories(models);
  write("models/a/b");
  std::string log = captureStderr([&] { ModelCache::createDirectoryRobustly(models / "a/b/c/d", models); });
  EXPECT_TRUE(fs::is_directory(models / "a/b/c/d"));
  EXPECT_NE(log.find("Removing file blocking directory creation: " + (models / "a/b").string() + "\n"),
            std::string::npos)
      << log;

  write("models/target");  // the target itself
  ModelCache::createDirectoryRobustly(models / "target", models);
  EXPECT_TRUE(fs::is_directory(models / "target"));
  EXPECT_TRUE(fs::is_empty(models / "target"));

  log = captureStderr([&] { ModelCache::createDirectoryRobustly(models / "a/b/c/d", models); });
  EXPECT_EQ(log, "");

  // At or above the root, a file is the user's: nothing is removed.
  write("user-file");
  EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "user-file/models/x", root / "user-file/models"),
               fs::filesystem_error);
  EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "user-file/x", root / "user-file"), fs::filesystem_error);
  EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "user-file/x", root / "elsewhere"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(root / "user-file"));
}

TEST_F(ModelCacheTest, PurgeDeletesAFolderAndIgnoresAMissingOne) {
  write("repo/A.mlmodelc/coremldata.bin");
  ModelCache::purgeCorruptedCache(root / "repo");
  EXPECT_FALSE(fs::exists(root / "repo"));
  EXPECT_EQ(captureStderr([&] { ModelCache::purgeCorruptedCache(root / "repo"); }), "");
}

// A writer's lock that nobody holds any more (its process died) goes with
// its partial files; a lock file of another kind stays, since its lock
// lives on in place and deleting it would let two parties hold it.
TEST_F(ModelCacheTest, PurgeTakesFreeWritersLocksAndKeepsOtherLockFiles) {
  write("repo/A.mlmodelc/coremldata.bin");
  write("repo/A.mlmodelc/weights/weight.bin.partial", 10);
  write("repo/A.mlmodelc/weights/weight.bin.partial.etag", 4);
  write("repo/A.mlmodelc/weights/weight.bin.partial.lock");
  write("repo/app.install.lock");
  ModelCache::purgeCorruptedCache(root / "repo");
  ASSERT_TRUE(fs::exists(root / "repo" / "app.install.lock"));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root / "repo")) {
    left.push_back(fs::relative(entry.path(), root / "repo").string());
  }
  EXPECT_EQ(left, Names{"app.install.lock"});
}

TEST_F(ModelCacheTest, UndersizedFilesComparedAgainstPublishedSizes) {
  write("A.mlmodelc/model.mil", 50);
  write("A.mlmodelc/weights/weight.bin", 100);
  write("Z.bin", 300);
  write("other/x.bin", 5);
  const std::vector<RemoteFile> listed{
      {"sub/A.mlmodelc/weights/weight.bin", 200}, {"sub/A.mlmodelc/model.mil", 50}, {"sub/Z.bin", 200},
      {"other/x.bin", 6},                          {"sub/empty.txt", 0},             {"sub/missing.bin", 10},
      {"sub/unsized.bin", -1}};
  EXPECT_EQ(ModelCache::undersizedFiles(listed, root, "sub"),
            (Names{"A.mlmodelc/weights/weight.bin (100/200 bytes)", "missing.bin (0/10 bytes)",
                   "other/x.bin (5/6 bytes)"}));
}

}  // namespace
}  // namespace kestrelvox
