#include "test_support/process/holder_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace test_support::process {

HolderProcess::HolderProcess(const std::string& program, std::vector<std::string> arguments) {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  release_ = input[1];
  output_ = output[0];
  if (spawned != 0) {
    ::close(release_);
    ::close(output_);
    throw std::runtime_error("cannot start " + program);
  }
}

HolderProcess::~HolderProcess() {
  release();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(output_);
}

bool HolderProcess::waitUntilLocked() {
  std::string seen;
  char c;
  while (::read(output_, &c, 1) == 1) {
    if (c == '\n') return seen == "locked";
    seen += c;
  }
  return false;
}

void HolderProcess::release() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
}

}  // namespace test_support::process
