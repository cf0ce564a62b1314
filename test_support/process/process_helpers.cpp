#include "test_support/process/process_helpers.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace test_support::process {

CommandResult runCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  CommandResult result;
  char buffer[4096];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, read);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

CommandResult askPythonOracle(const std::filesystem::path& script,
                              const std::function<void(std::istream& problems, std::ostream& answers)>& answer) {
  const std::string oracle = "/usr/bin/python3 " + shellQuoted(script.string());
  // The problems are standard output alone; the oracle's errors reach the
  // test's own standard error.
  const CommandResult problems = runCommand(oracle + " problems");
  if (problems.exitCode != 0) return problems;
  std::istringstream in(problems.output);
  in.imbue(std::locale::classic());
  std::ostringstream out;
  out.imbue(std::locale::classic());
  answer(in, out);
  const TemporaryDirectory folder;
  const std::filesystem::path answers = folder / "answers.txt";
  writeTextFile(answers, out.str());
  return runCommand(oracle + " check " + shellQuoted(answers.string()) + " 2>&1");
}

std::string soxiField(const std::string& option, const std::string& file) {
  const CommandResult result = runCommand("soxi " + option + " " + shellQuoted(file));
  if (result.exitCode != 0) throw std::runtime_error("soxi " + option + " failed on " + file);
  return result.output.substr(0, result.output.find('\n'));
}

}  // namespace test_support::process
