#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Programs that tests run beside themselves.
namespace test_support::desktop {

class ChildProcess {
 public:
  // Starts `arguments` (the first is looked up in PATH) with standard output
  // into `outputPath` and standard error into `errorPath` (/dev/null for an
  // empty path; both may name one file), in `environment` ("NAME=value"
  // entries) or this process's environment. Throws std::runtime_error when
  // it cannot start.
  explicit ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& outputPath = {},
                        const std::filesystem::path& errorPath = {},
                        const std::optional<std::vector<std::string>>& environment = std::nullopt);
  // Stops a child that still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeLimit` for the end; the exit status (128 + the signal
  // for a child ended by one), or none while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeLimit);
  // Sends `signal`, waits up to `timeLimit`, then kills it; the exit status.
  int stop(int signal = SIGTERM, std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ProgramResult {
  int status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs a program to its end (killed after `timeLimit`, status then 128 +
// SIGKILL). Throws std::runtime_error when it cannot start.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

}  // namespace test_support::desktop
