#include "platform/sys/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support/base/temporary_directory.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;

std::size_t entryCount(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class Files : public ::testing::Test {
 protected:
  std::size_t entries() const { return entryCount(folder); }

  test_support::TemporaryDirectory scratch;
  fs::path folder = scratch.path();
};

TEST_F(Files, WritesReplaceTheWholeFileAndLeaveNothingBeside) {
  const fs::path file = folder / "state.json";
  const std::string binary("a\0b\nc", 5);
  writeFileAtomically(file, "a much longer first version");
  EXPECT_EQ(readFile(file), "a much longer first version");
  writeFileAtomically(file, binary);
  EXPECT_EQ(readFile(file), binary);
  writeFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Files, AFailedWriteLeavesTheOldFile) {
  const fs::path file = folder / "state.json";
  writeFileAtomically(file, "old content");

  // The file-size limit makes the write itself fail part-way (EFBIG), as a
  // full disk would.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 1024;
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(writeFileAtomically(file, std::string(8192, 'n')), fs::filesystem_error);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(readFile(file), "old content");
  EXPECT_EQ(entries(), 1u) << "the temporary file was left behind";
}

TEST_F(Files, AReadStopsAtItsLimit) {
  const fs::path file = folder / "record.json";
  writeFileAtomically(file, "12345");
  EXPECT_EQ(readFile(file, 5), "12345");
  try {
    readFile(file, 4);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
}

TEST_F(Files, ConcurrentWritersOfOneFileNeitherCollideNorMix) {
  // Two installers of the same file at once (two threads of one process)
  // each need a temporary file of their own.
  const fs::path file = folder / "vocab.json";
  std::vector<std::string> versions;
  for (char c = 'a'; c < 'i'; ++c) versions.emplace_back(256 * 1024, c);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (const std::string& version : versions) {
      writers.emplace_back([&] {
        for (int round = 0; round < 10; ++round) {
          try {
            writeFileAtomically(file, version);
          } catch (const fs::filesystem_error&) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_NE(std::find(versions.begin(), versions.end(), readFile(file)), versions.end()) << "the file is a mix";
  EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
}

TEST_F(Files, MissingPlacesThrow) {
  EXPECT_THROW(readFile(folder / "absent"), fs::filesystem_error);
  EXPECT_THROW(writeFileAtomically(folder / "no-such-folder" / "file", "x"), fs::filesystem_error);
  EXPECT_EQ(entries(), 0u);
}

TEST(AtomicFile, ReplacesContentAndKeepsTheMode) {
  test_support::TemporaryDirectory directory;
  const fs::path file = directory.path() / "record.json";
  writeFileAtomically(file, "first");
  EXPECT_EQ(readFile(file), "first");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "a new file is made as open(2) would make it";

  fs::permissions(file, fs::perms(0640));
  writeFileAtomically(file, "second, longer");
  EXPECT_EQ(readFile(file), "second, longer");
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  writeFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(entryCount(directory.path()), 1u) << "no temporary file is left";
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test_support::TemporaryDirectory directory;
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
  EXPECT_EQ(readFile(file), "old");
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
  test_support::TemporaryDirectory directory;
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
    std::string text = readFile(file);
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
  const std::string last = readFile(file);
  EXPECT_TRUE(last == first || last == second);
}

}  // namespace
}  // namespace platform::sys
