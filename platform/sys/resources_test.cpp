#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sys/files.h"
#include "platform/sys/resources.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace platform::sys {
namespace {

TEST(ResourcesTest, LookupAndOverride) {
  test_support::TemporaryDirectory folder;
  test_support::writeTextFile(folder / "table.tsv.zz", "x");
  test_support::writeTextFile(folder / "plain", "y");
  {
    ScopedResourceDirectory scoped(folder.path());
    EXPECT_EQ(resourcePath("table.tsv", "zz"), folder / "table.tsv.zz");
    EXPECT_EQ(resourcePath("plain", ""), folder / "plain");
    EXPECT_EQ(resourcePath("table", "tsv"), std::nullopt);
    EXPECT_EQ(resourcePath("../table.tsv", "zz"), std::nullopt);
    {
      ScopedResourceDirectory nowhere(folder / "nowhere");
      EXPECT_EQ(resourcePath("table.tsv", "zz"), std::nullopt);
    }
    EXPECT_EQ(resourcePath("table.tsv", "zz"), folder / "table.tsv.zz");
  }
  EXPECT_EQ(resourcePath("no-such-resource-anywhere", "bin"), std::nullopt);
  EXPECT_TRUE(buildResourceDirectory().is_absolute());
  EXPECT_EQ(buildResourceDirectory().filename(), kResourceFolderName);
}

TEST(ResourcesTest, BesideTheExecutableFirst) {
  const auto executable = runningExecutable();
  ASSERT_TRUE(executable);
  const std::filesystem::path folder = executable->parent_path() / kResourceFolderName;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "resources-test-probe.txt";
  test_support::writeTextFile(file, "probe");
  EXPECT_EQ(resourcePath("resources-test-probe", "txt"), file);
  std::filesystem::remove(file);
  std::error_code ignored;
  std::filesystem::remove(folder, ignored);  // only when empty
  EXPECT_EQ(resourcePath("resources-test-probe", "txt"), std::nullopt);
}

}  // namespace
}  // namespace platform::sys
