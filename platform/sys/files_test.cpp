#include "platform/sys/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "test_support/base/temporary_directory.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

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

}  // namespace
}  // namespace platform::sys
