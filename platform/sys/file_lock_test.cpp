#include "platform/sys/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/sys/cancellation.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/wait_until.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A waiter that opened the lock file before its holder deleted it must not
// take that file's lock for the lock itself: a newcomer already holds the one
// at the path.
TEST(FileLock, AWaiterNeverSharesTheLockWithANewcomerAfterTheFileWasDeleted) {
  test_support::TemporaryDirectory folder;
  const fs::path file = folder / "model.bin.partial.lock";
  FileLock::Options removing;
  removing.pollInterval = 300ms;
  removing.removeOnRelease = true;

  // Deleted by hand below, at the moment a holder that removes its file
  // would, so that the newcomer surely comes before the waiter's next try.
  std::optional<FileLock> first = FileLock::acquire(file);
  std::atomic<int> waits{0};
  std::atomic<bool> taken{false};
  std::jthread waiter([&] {
    FileLock::Options options = removing;
    options.onWaiting = [&] { ++waits; };
    const FileLock held = FileLock::acquire(file, {}, options);
    taken = true;
  });
  ASSERT_TRUE(test_support::waitUntil([&] { return waits == 1; }));
  fs::remove(file);
  // The newcomer makes a new file and locks it; then the old lock goes.
  std::optional<FileLock> newcomer = FileLock::acquire(file, {}, removing);
  first.reset();
  std::this_thread::sleep_for(700ms);  // past the waiter's next tries
  EXPECT_FALSE(taken) << "two holders at once";
  newcomer.reset();
  EXPECT_TRUE(test_support::waitUntil([&] { return taken.load(); }));
  waiter.join();
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(fs::exists(file)) << "deleted on release";

  // A kept lock file stays, and a cancelled waiter deletes nothing.
  const FileLock kept = FileLock::acquire(file);
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
  });
  EXPECT_THROW(FileLock::acquire(file, cancel.get_token(), removing), CancellationError);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace platform::sys
