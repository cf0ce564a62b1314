#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace test_support::process {

struct CommandResult {
  int exitCode = -1;  // -1 when the command did not exit normally
  std::string output;  // standard output only
};

// Runs `command` through /bin/sh and collects its standard output.
CommandResult runCommand(const std::string& command);

// A shell word that stands for `text` literally.
std::string shellQuoted(const std::string& text);

// The verdict of a python oracle on our answers to its problems: `python3
// script problems` prints the problems, `answer` reads them and writes our
// answers (both streams in the classic locale), and `python3 script check
// ANSWERS_FILE` compares those with its own. The result is the check's (exit
// code 0 when every answer agrees, and what the oracle printed, errors
// included), or the problem run's when that failed.
CommandResult askPythonOracle(const std::filesystem::path& script,
                              const std::function<void(std::istream& problems, std::ostream& answers)>& answer);

// The first line of what `soxi <option> <file>` prints (one of a sound file's
// header fields as sox reads it); throws std::runtime_error when soxi fails.
std::string soxiField(const std::string& option, const std::string& file);

// Sets (or, with no value, removes) an environment variable and restores the
// earlier state on destruction.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace test_support::process
