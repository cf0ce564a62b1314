#include "platform/sys/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/sys/cancellation.h"
#include "test_support/base/flock_failure.h"
#include "test_support/base/permission_override.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/wait_until.h"

namespace platform::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lock of `file` held by a process of its own until release().
class ProcessHolder {
 public:
  explicit ProcessHolder(const fs::path& file) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent may have other threads.
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::syscall(SYS_flock, fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 'l';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char byte = 0;
    locked_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ProcessHolder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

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

// A lock attempt that fails for another reason than a busy lock must not
// delete the file: another process may hold it, and a newcomer would then
// lock a new file at the path beside it.
TEST(FileLock, AFailedAttemptLeavesTheFileThatAnotherProcessHolds) {
  test_support::TemporaryDirectory folder;
  const fs::path file = folder / "model.bin.partial.lock";
  FileLock::Options removing;
  removing.removeOnRelease = true;
  ProcessHolder holder(file);
  ASSERT_TRUE(holder.locked());
  struct stat held {};
  ASSERT_EQ(::stat(file.c_str(), &held), 0);

  for (const int error : {ENOLCK, EIO}) {
    SCOPED_TRACE(error);
    const test_support::FlockFailure failing(file, error);
    try {
      FileLock::acquire(file, {}, removing);
      ADD_FAILURE() << "the lock was taken";
    } catch (const FileLockError& failure) {
      EXPECT_EQ(failure.code().value(), error);
      EXPECT_EQ(failure.file(), file);
      EXPECT_NE(std::string(failure.what()).find(file.string()), std::string::npos) << failure.what();
    }
    EXPECT_EQ(failing.failures(), 1);
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0) << "the holder's lock file was deleted";
  EXPECT_EQ(after.st_ino, held.st_ino);
  EXPECT_FALSE(FileLock::acquireIfFree(file, removing)) << "a newcomer took a lock beside the holder's";

  holder.release();
  EXPECT_TRUE(FileLock::acquireIfFree(file, removing));
  EXPECT_FALSE(fs::exists(file)) << "deleted by its holder";
}

// A lock file that another user's process left behind (it died holding
// it) is locked read-only; one that cannot be opened at all is named in
// the error, with its owner and mode.
TEST(FileLock, ALockFileAnotherUserLeftBehindCanStillBeLocked) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to hand a file to the user nobody";
  test_support::TemporaryDirectory folder;
  const fs::path file = folder / "model.bin.partial.lock";
  FileLock::acquire(file);  // made and left as any party makes it
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  {
    const test_support::WithoutPermissionOverride asAnotherUser;
    std::optional<FileLock> taken;
    EXPECT_NO_THROW(taken.emplace(FileLock::acquire(file)));
  }

  // As an older version made it: readable by its owner only.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const test_support::WithoutPermissionOverride asAnotherUser;
  try {
    FileLock::acquire(file);
    ADD_FAILURE() << "a file the user cannot open was locked";
  } catch (const FileLockError& error) {
    EXPECT_EQ(error.code().value(), EACCES);
    const std::string text = error.what();
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    EXPECT_NE(text.find("uid " + std::to_string(nobody->pw_uid) + " and has mode 0600"), std::string::npos) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace platform::sys
