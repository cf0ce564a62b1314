#include "platform/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/sys/cancellation.h"
#include "platform/sys/descriptor.h"
#include "platform/sys/number_text.h"

extern char** environ;

namespace platform::sys {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void failToStart(const std::string& program, int error) {
  throw ProcessError("Cannot start " + program + ": " + std::strerror(error));
}

struct Pipe {
  Descriptor read, write;
};

Pipe makePipe(const std::string& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) failToStart(program, errno);
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int decodeStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The exit status once the child has ended; waits for it when `block`.
std::optional<int> reap(pid_t pid, bool block) {
  for (;;) {
    int waitStatus = 0;
    const pid_t done = ::waitpid(pid, &waitStatus, block ? 0 : WNOHANG);
    if (done == pid) return decodeStatus(waitStatus);
    if (done == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// this whole process. While a child is fed the signal is held back in this
// thread, and one that the feeding raised is taken off before it is let go.
class HeldBackPipeSignal {
 public:
  HeldBackPipeSignal() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
  }
  ~HeldBackPipeSignal() {
    if (!wasPending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeSignal_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldBackPipeSignal(const HeldBackPipeSignal&) = delete;
  HeldBackPipeSignal& operator=(const HeldBackPipeSignal&) = delete;

 private:
  sigset_t pipeSignal_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// Starts the child with the three pipes' far ends as its standard streams,
// in a process group of its own, with default signal handling.
pid_t spawn(const std::vector<std::string>& arguments, int input, int output, int errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) failToStart(arguments[0], error);
  return pid;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream, or an error that ends it
  }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& arguments, std::string_view input,
                         std::chrono::milliseconds timeLimit, std::stop_token token) {
  if (arguments.empty()) throw ProcessError("No program to run.");
  checkCancellation(token);
  const std::string& program = arguments.front();
  const Clock::time_point deadline = Clock::now() + std::max(timeLimit, std::chrono::milliseconds(0));

  Pipe in = makePipe(program), out = makePipe(program), err = makePipe(program);
  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.open()) failToStart(program, errno);

  const pid_t pid = spawn(arguments, in.read.get(), out.write.get(), err.write.get());
  in.read.close();
  out.write.close();
  err.write.close();
  // Tells the child's end without polling; older kernels fall back to a
  // short poll interval.
  Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const HeldBackPipeSignal heldBack;
  std::stop_callback onStop(token, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
  });

  setNonBlocking(in.write.get());
  setNonBlocking(out.read.get());
  setNonBlocking(err.read.get());
  if (input.empty()) in.write.close();

  ProcessResult result;
  std::size_t sent = 0;
  std::optional<int> status;
  bool cancelled = false;
  for (;;) {
    if (!status && !ended.open()) status = reap(pid, false);
    // Once the child has ended, what it wrote is in the pipes: take it and
    // stop, without waiting for anything it left behind that holds them.
    if (status) {
      if (out.read.open()) drain(out.read.get(), result.output);
      if (err.read.open()) drain(err.read.get(), result.errors);
      break;
    }

    pollfd fds[5];
    nfds_t count = 0;
    const auto watch = [&fds, &count](int fd, short events) {
      fds[count] = pollfd{fd, events, 0};
      return static_cast<int>(count++);
    };
    const int wakeIndex = watch(wake.get(), POLLIN);
    const int inIndex = in.write.open() ? watch(in.write.get(), POLLOUT) : -1;
    const int outIndex = out.read.open() ? watch(out.read.get(), POLLIN) : -1;
    const int errIndex = err.read.open() ? watch(err.read.get(), POLLIN) : -1;
    const int endedIndex = ended.open() ? watch(ended.get(), POLLIN) : -1;

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    if (!ended.open()) wait = std::min(wait, 10);
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: end it as if its time were up
    }
    if (fds[wakeIndex].revents != 0) {
      cancelled = true;
      break;
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
        in.write.close();  // the child stopped reading: the rest is not wanted
      } else {
        const ssize_t written = ::write(in.write.get(), input.data() + sent, input.size() - sent);
        if (written > 0) sent += static_cast<std::size_t>(written);
        else if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) in.write.close();
        if (sent == input.size()) in.write.close();
      }
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0 && !drain(out.read.get(), result.output)) out.read.close();
    if (errIndex >= 0 && fds[errIndex].revents != 0 && !drain(err.read.get(), result.errors)) err.read.close();
    if (endedIndex >= 0 && fds[endedIndex].revents != 0) status = reap(pid, true);
  }

  if (!status) {
    ::kill(-pid, SIGKILL);
    reap(pid, true);
    if (cancelled) throw CancellationError();
    throw ProcessTimeout(program + " did not finish within " +
                         formatFixed(static_cast<double>(timeLimit.count()) / 1000.0, 1) + " s.");
  }
  result.status = *status;
  return result;
}

}  // namespace platform::sys
