#include "platform/sys/defaults_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/files.h"
#include "test_support/base/comma_locale.h"
#include "test_support/base/permission_override.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DefaultsStore, ValuesSurviveANewStoreOnTheSameFile) {
  TemporaryDirectory folder;
  const fs::path file = folder.path() / "org.example.App" / "defaults.json";  // the folder is made on first write
  {
    DefaultsStore store(file);
    EXPECT_FALSE(store.object("flag"));
    EXPECT_TRUE(store.setBool("flag", false));
    EXPECT_TRUE(store.setString("text", "a/b \"c\" \xC3\xA9"));
    EXPECT_TRUE(store.setString("gone", "x"));
    EXPECT_TRUE(store.remove("gone"));
  }
  DefaultsStore reopened(file);
  EXPECT_EQ(reopened.object("flag"), DefaultsValue(false));
  EXPECT_EQ(reopened.string("text"), "a/b \"c\" \xC3\xA9");
  EXPECT_FALSE(reopened.object("gone"));
  EXPECT_EQ(filesIn(file.parent_path()), std::vector<std::string>{"defaults.json"});  // no temporary left
}

TEST(DefaultsStore, ReadsTellTheKindsOfValueApart) {
  TemporaryDirectory folder;
  const fs::path file = folder.path() / "defaults.json";
  test_support::writeTextFile(file, R"({"b": true, "n": 2.5, "i": 245, "t": "245", "l": [1], "d": {"k": 1}, "z": null})");
  // Numbers are read the same whatever the process's numeric locale.
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty()) << "no decimal-comma locale is installed (scripts/setup adds de_DE.UTF-8)";
  DefaultsStore store(file);

  EXPECT_EQ(store.object("b"), DefaultsValue(true));
  EXPECT_EQ(store.object("n"), DefaultsValue(2.5));
  EXPECT_EQ(store.object("i"), DefaultsValue(245.0));
  EXPECT_EQ(store.object("t"), DefaultsValue(std::string("245")));
  for (const char* key : {"l", "d", "z"}) EXPECT_EQ(store.object(key), DefaultsValue(DefaultsOtherValue{})) << key;
  EXPECT_FALSE(store.object("missing"));
  EXPECT_EQ(store.string("t"), "245");
  EXPECT_FALSE(store.string("b"));  // text only
  EXPECT_EQ(store.boolean("b"), true);
  for (const char* key : {"n", "t", "l", "z", "missing"}) EXPECT_FALSE(store.boolean(key)) << key;  // Booleans only
}

TEST(DefaultsStore, UnreadableFileIsKeptAsideAndReadsEmpty) {
  for (const std::string& bad : {std::string("{\"usage\": tru"), std::string("[true]"), std::string()}) {
    TemporaryDirectory folder;
    const fs::path file = folder.path() / "defaults.json";
    test_support::writeTextFile(folder.path() / "defaults.unreadable.json", "older");  // an earlier copy is not overwritten
    test_support::writeTextFile(file, bad);
    DefaultsStore store(file);
    EXPECT_FALSE(store.object("usage")) << bad;
    EXPECT_EQ(readFile(folder.path() / "defaults.unreadable-2.json"), bad);
    EXPECT_EQ(readFile(folder.path() / "defaults.unreadable.json"), "older");
    EXPECT_FALSE(fs::exists(file));

    // The next write starts a fresh file; the kept copy stays as it is.
    EXPECT_TRUE(store.setBool("usage", true));
    EXPECT_EQ(DefaultsStore(file).object("usage"), DefaultsValue(true));
    EXPECT_EQ(readFile(folder.path() / "defaults.unreadable-2.json"), bad);
  }
}

TEST(DefaultsStore, AFileThatCannotBeReadIsLeftWholeAndNeverOverwritten) {
  TemporaryDirectory folder;
  const fs::path file = folder.path() / "defaults.json";
  const std::string settings = R"({"usage": true})";
  test_support::writeTextFile(file, settings);
  fs::permissions(file, fs::perms::none);
  {
    const test_support::WithoutPermissionOverride asAUser;  // EACCES even when the tests run as root
    DefaultsStore store(file);
    EXPECT_FALSE(store.object("usage"));
    EXPECT_FALSE(store.setBool("other", true));
    EXPECT_EQ(store.object("other"), DefaultsValue(true));  // kept for this run
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(file), settings);
  EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"defaults.json"});
  EXPECT_EQ(DefaultsStore(file).object("usage"), DefaultsValue(true));
}

// Built by appending: g++ 12 warns falsely (-Wrestrict) about "k" + text here.
std::string writerKey(int writer, int value) {
  std::string key("k");
  key.append(std::to_string(writer)).append(".").append(std::to_string(value));
  return key;
}

TEST(DefaultsStore, ConcurrentWritersLoseNothing) {
  TemporaryDirectory folder;
  const fs::path file = folder.path() / "defaults.json";
  {
    DefaultsStore store(file);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&store, t] {
        for (int i = 0; i < 8; ++i) store.setString(writerKey(t, i), "v");
      });
    }
    for (auto& writer : writers) writer.join();
  }
  DefaultsStore reopened(file);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reopened.string(writerKey(t, i)), "v");
  }
}

TEST(DefaultsStore, FileForNamesOneFolderPerApplication) {
  EXPECT_EQ(DefaultsStore::fileFor("org.example.App").filename(), "defaults.json");
  EXPECT_EQ(DefaultsStore::fileFor("org.example.App").parent_path().filename(), "org.example.App");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_THROW(DefaultsStore::fileFor(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace platform::sys
