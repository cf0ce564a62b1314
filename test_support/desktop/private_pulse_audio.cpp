#include "test_support/desktop/private_pulse_audio.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/sys/files.h"
#include "test_support/desktop/unix_socket.h"

extern char** environ;

namespace test_support::desktop {

namespace {

// This process's environment with the daemon's folders in place of the
// user's, so it neither reads nor writes anything of the user's own sound
// set-up.
std::vector<std::string> daemonEnvironment(const std::filesystem::path& home, const std::filesystem::path& runtime) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "XDG_CONFIG_HOME" || name == "PULSE_SERVER" ||
        name == "PULSE_RUNTIME_PATH" || name == "PULSE_STATE_PATH") {
      continue;
    }
    result.emplace_back(text);
  }
  result.push_back("HOME=" + home.string());
  result.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  result.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  return result;
}

}  // namespace

PrivatePulseAudio::PrivatePulseAudio() {
  const auto home = folder_.path() / "home";
  const auto runtime = folder_.path() / "runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto socketPath = runtime / "native";
  server_ = "unix:" + socketPath.string();

  // The protocol module comes last, so the sink and source exist before any
  // client can ask for them. Root gets a warning in the log and runs anyway.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "pulseaudio",
          "-n",
          "--daemonize=no",
          "--exit-idle-time=-1",
          "--use-pid-file=no",
          "--log-target=stderr",
          std::string("--load=module-null-sink sink_name=") + sinkName,
          std::string("--load=module-null-source source_name=") + sourceName + " description='" + sourceDescription +
              "'",
          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath.string(),
      },
      folder_.path() / "daemon.log", folder_.path() / "daemon.log", daemonEnvironment(home, runtime));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!acceptsConnections(socketPath)) {
    if (!daemon_->running() || std::chrono::steady_clock::now() >= deadline) {
      daemon_->stop(SIGKILL);
      throw std::runtime_error("the private PulseAudio daemon did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  setenv("PULSE_SERVER", server_.c_str(), 1);
}

PrivatePulseAudio::~PrivatePulseAudio() {
  daemon_->stop(SIGTERM);
  if (previousServer_) {
    setenv("PULSE_SERVER", previousServer_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

std::string PrivatePulseAudio::pactl(const std::vector<std::string>& arguments) const {
  // Untranslated output, whatever the test's locale.
  std::vector<std::string> command{"env", "LC_ALL=C", "pactl", "--server=" + server_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const ProgramResult result = runProgram(command);
  if (result.status != 0) {
    std::string text = "pactl";
    for (const std::string& argument : arguments) text += " " + argument;
    throw std::runtime_error(text + " failed (" + std::to_string(result.status) + "): " + result.errors);
  }
  return result.output;
}

std::string PrivatePulseAudio::log() const {
  try {
    return platform::sys::readFile(folder_.path() / "daemon.log");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace test_support::desktop
