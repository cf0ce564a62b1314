#include "platform/sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/sys/cancellation.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"

namespace platform::sys {
namespace {

using namespace std::chrono_literals;

std::string bytes(std::size_t count) {
  std::string text(count, '\0');
  for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A process that has ended and been reaped is gone; one killed but not yet
// reaped by its new parent shows as a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  if (!(stat >> pidField >> name >> state)) return false;
  return state != "Z";
}

TEST(RunProcess, FeedsAndReadsBothStreamsAtOnce) {
  // Far more than a pipe holds, echoed on both streams while the input is
  // still being written: feeding everything before reading would deadlock.
  const std::string input = bytes(3 << 20);
  const ProcessResult result = runProcess({"sh", "-c", "tee /dev/stderr"}, input, 20s);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output.size(), input.size());
  EXPECT_TRUE(result.output == input);
  EXPECT_TRUE(result.errors == input);
}

TEST(RunProcess, ExitStatusAndMessages) {
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string output, errors;
  };
  const Case cases[] = {
      {{"sh", "-c", "cat; echo 'no such mode' >&2; exit 3"}, "text", 3, "text", "no such mode\n"},
      {{"sh", "-c", "kill -TERM $$"}, "", 128 + SIGTERM, "", ""},
      // Exits without reading a large input: no SIGPIPE ends this process.
      {{"true"}, bytes(1 << 20), 0, "", ""},
      {{"cat"}, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    const ProcessResult result = runProcess(c.arguments, c.input, 20s);
    EXPECT_EQ(result.status, c.status) << c.arguments.back();
    EXPECT_EQ(result.output, c.output) << c.arguments.back();
    EXPECT_EQ(result.errors, c.errors) << c.arguments.back();
  }
}

TEST(RunProcess, ProgramThatCannotStart) {
  EXPECT_THROW(runProcess({"kv-no-such-program-here"}, "", 5s), ProcessError);
  EXPECT_THROW(runProcess({}, "", 5s), ProcessError);
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  const test_support::TemporaryDirectory folder;
  const auto pidFile = folder / "background";
  const auto started = std::chrono::steady_clock::now();
  try {
    runProcess({"sh", "-c", "sleep 60 & echo $! > " + pidFile.string() + "; sleep 60"}, "", 400ms);
    FAIL() << "no time-out";
  } catch (const ProcessTimeout& timeout) {
    EXPECT_STREQ(timeout.what(), "sh did not finish within 0.4 s.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t background = std::stoi(readFile(pidFile));
  for (int i = 0; i < 200 && alive(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(background));
}

TEST(RunProcess, StopEndsTheChild) {
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(150ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(runProcess({"sleep", "60"}, "", 60s, stop.get_token()), CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Stopped before it starts: nothing runs.
  EXPECT_THROW(runProcess({"kv-no-such-program-here"}, "", 5s, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace platform::sys
