#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Running another program to its end, with text in and text out.
namespace platform::sys {

// How a child ended and what it wrote.
struct ProcessResult {
  int status = -1;      // its exit status, or 128 + the signal that ended it
  std::string output;   // standard output
  std::string errors;   // standard error
};

// A child that could not be started, or that was stopped because it ran
// past its time limit.
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProcessTimeout : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

// Runs `arguments` (the first is looked up in PATH) with `input` on its
// standard input, collecting standard output and standard error until it
// exits. Writing and reading go on together, so a child may write any amount
// before it has read all of its input. The child runs in a process group of
// its own: when `timeLimit` passes (ProcessTimeout) or `token` is stopped
// (CancellationError), the whole group is killed before the call throws.
// Throws ProcessError when the program cannot be started. A non-zero exit is
// not an error here: the caller reads `status`.
ProcessResult runProcess(const std::vector<std::string>& arguments, std::string_view input,
                         std::chrono::milliseconds timeLimit, std::stop_token token = {});

}  // namespace platform::sys
