#include "test_support/desktop/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"

extern char** environ;

namespace test_support::desktop {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int decode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& outputPath,
                           const std::filesystem::path& errorPath,
                           const std::optional<std::vector<std::string>>& environment) {
  if (arguments.empty()) throw std::runtime_error("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = outputPath.empty() ? "/dev/null" : outputPath.string();
  const std::string err = errorPath.empty() ? "/dev/null" : errorPath.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> argumentCopy = arguments;
  std::vector<char*> argv = pointers(argumentCopy);
  std::vector<std::string> environmentCopy = environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(environmentCopy);
  const int error =
      posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  if (running()) stop();
}

bool ChildProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeLimit) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  for (;;) {
    int waitStatus = 0;
    const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_) {
      status_ = decode(waitStatus);
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds timeLimit) {
  if (!running()) return status_.value_or(-1);
  kill(pid_, signal);
  if (const auto status = wait(timeLimit)) return *status;
  kill(pid_, SIGKILL);
  return wait(std::chrono::seconds(5)).value_or(-1);
}

ProgramResult runProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit) {
  const test_support::TemporaryDirectory folder;
  const auto outputPath = folder.path() / "output";
  const auto errorPath = folder.path() / "errors";
  ProgramResult result;
  {
    ChildProcess child(arguments, outputPath, errorPath);
    const auto status = child.wait(timeLimit);
    result.status = status ? *status : child.stop(SIGKILL);
  }
  result.output = platform::sys::readFile(outputPath);
  result.errors = platform::sys::readFile(errorPath);
  return result;
}

}  // namespace test_support::desktop
