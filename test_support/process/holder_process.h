#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support::process {

// A helper program in a process of its own that prints a line once it holds
// something (a lock) and lets go when its standard input ends, as the
// installation-lock holder does.
class HolderProcess {
 public:
  // Starts `program` with `arguments`. Throws std::runtime_error when it
  // cannot be started.
  HolderProcess(const std::string& program, std::vector<std::string> arguments);
  // Releases the holder and waits for it to exit.
  ~HolderProcess();
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  // Waits for the holder's first line and tells whether it is "locked".
  bool waitUntilLocked();
  // Ends the holder's standard input.
  void release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int output_ = -1;
};

}  // namespace test_support::process
