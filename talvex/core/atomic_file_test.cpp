#include "talvex/core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "test_support/ml/programmatic_model.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using test_support::ml::TemporaryDirectory;

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::size_t entryCount(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentAndKeepsTheMode) {
  TemporaryDirectory directory;
  const fs::path file = directory.path() / "record.json";
  writeFileAtomically(file, "first");
  EXPECT_EQ(readText(file), "first");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "a new file is made as open(2) would make it";

  fs::permissions(file, fs::perms(0640));
  writeFileAtomically(file, "second, longer");
  EXPECT_EQ(readText(file), "second, longer");
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  writeFileAtomically(file, "");
  EXPECT_EQ(readText(file), "");
  EXPECT_EQ(entryCount(directory.path()), 1u) << "no temporary file is left";
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TemporaryDirectory directory;
  const fs::path file = directory.path() / "record.json";
  writeFileAtomically(file, "old");

  // The write itself fails: a file-size limit in a child process (it binds
  // root too).
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      writeFileAtomically(file, std::string(4096, 'x'));
    } catch (const fs::filesystem_error&) {
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
  EXPECT_EQ(readText(file), "old");
  EXPECT_EQ(entryCount(directory.path()), 1u);

  // The rename fails: the target is a folder that is not empty.
  const fs::path folderTarget = directory.path() / "target";
  fs::create_directories(folderTarget / "inside");
  EXPECT_THROW(writeFileAtomically(folderTarget, "new"), fs::filesystem_error);
  EXPECT_EQ(entryCount(directory.path()), 2u);

  // No temporary file can be made: the folder is missing.
  EXPECT_THROW(writeFileAtomically(directory.path() / "missing" / "file", "new"), fs::filesystem_error);
}

TEST(AtomicFile, ReadersNeverSeeAPartlyWrittenFile) {
  TemporaryDirectory directory;
  const fs::path file = directory.path() / "record.json";
  const std::string first(2 << 20, 'a');
  const std::string second(1 << 20, 'b');
  writeFileAtomically(file, first);

  const pid_t child = fork();
  if (child == 0) {
    for (int i = 1;; ++i) writeFileAtomically(file, i % 2 == 0 ? first : second);
  }
  int reads = 0, torn = 0, changes = 0;
  std::string previous = first;
  // Read for a while, and on a slow disk until the writer has replaced the
  // file a few times.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  while ((elapsed() < std::chrono::milliseconds(100) || changes < 3) && elapsed() < std::chrono::seconds(10)) {
    std::string text = readText(file);
    ++reads;
    if (text != first && text != second) ++torn;
    if (text != previous) ++changes;
    previous = std::move(text);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(changes, 0) << "the writer made progress";
  const std::string last = readText(file);
  EXPECT_TRUE(last == first || last == second);
}

}  // namespace
}  // namespace talvex
