#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/audio/audio_generators.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/accessibility_bus.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/headless_sway.h"
#include "test_support/desktop/private_pulse_audio.h"

extern char** environ;

// The dictation application on a Wayland session, end to end: a headless
// compositor with a Qt text field that has the focus, a private D-Bus
// session with the accessibility bus, a private sound server whose
// microphone hears what the test plays, and the application over a
// synthetic Parakeet set. The desktop offers no global hot keys, so the
// dictation is toggled by the command line a desktop's shortcut settings
// would run.
namespace talvex::dictation_wayland_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::desktop::ChildProcess;

// A sink of its own that runs at the recorder's format, so what is played
// reaches the recording sample for sample.
constexpr const char* kSpeechSink = "talvex_speech_sink";

// "hello", a pause, "world" as the synthetic recognizer hears them, at the
// recorder's 48 kHz.
std::vector<float> speech() {
  std::vector<int> codes(12, 0);
  codes.insert(codes.end(), 5, 10);
  codes.insert(codes.end(), 6, 0);
  codes.insert(codes.end(), 5, 20);
  codes.insert(codes.end(), 12, 0);
  std::vector<float> at48k;
  for (const float sample : test_support::audio::audioForFrameCodes(codes, codes.size() * 1280)) {
    at48k.insert(at48k.end(), 3, sample);
  }
  return at48k;
}

// The microphone.caf of a dictation that is recording, once there is one.
bool recording(const fs::path& library) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(library, error)) {
    if (entry.path().filename() == "microphone.caf" && entry.file_size(error) > 4096) return true;
  }
  return false;
}

// The library's records, for a failure's message.
std::string records(const fs::path& library) {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(library, error)) {
    if (entry.path().extension() == ".json") text += test_support::readTextFileOrEmpty(entry.path()) + "\n";
  }
  return text;
}

TEST(DictationAppOnWayland, TheToggleCommandTwiceInsertsWhatWasSaidIntoTheFocusedField) {
  test_support::desktop::HeadlessSway sway;
  test_support::desktop::AccessibilityBus bus(std::nullopt);
  // The user has switched the desktop's accessibility on.
  const auto enabled = test_support::desktop::runProgram(
      {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
       "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"});
  ASSERT_EQ(enabled.status, 0) << enabled.errors;
  test_support::desktop::PrivatePulseAudio pulse;
  pulse.pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSpeechSink, "rate=48000", "channels=1",
               "format=s16le"});
  pulse.pactl({"set-default-source", std::string(kSpeechSink) + ".monitor"});

  // The application's own home, runtime folder and Wayland platform; the
  // rest of this process's environment (the buses, the compositor, the
  // sound server) as it is.
  test_support::TemporaryDirectory home;
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "QT_QPA_PLATFORM" || name.starts_with("XDG_DATA") ||
        name.starts_with("XDG_CONFIG") || name.starts_with("XDG_CACHE") || name.starts_with("XDG_STATE")) {
      continue;
    }
    environment.push_back(variable);
  }
  environment.push_back("HOME=" + home.path().string());
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  environment.push_back("QT_QPA_PLATFORM=wayland");
  std::vector<std::string> fieldEnvironment = environment;
  fieldEnvironment.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");

  const fs::path fieldLog = home.path() / "field.log";
  ChildProcess field({TEXT_FIELDS_WINDOW, "--echo"}, fieldLog, home.path() / "field.errors", fieldEnvironment);
  // The user is in the field: its window has the focus.
  ASSERT_TRUE(test_support::waitUntil(
      [&] { return test_support::readTextFileOrEmpty(fieldLog).find("active\n") != std::string::npos; }, 30s))
      << test_support::readTextFileOrEmpty(fieldLog) << test_support::readTextFileOrEmpty(home.path() / "field.errors")
      << sway.log();

  // No copy runs yet: the command starts one, which starts the dictation
  // without a window of its own, so the field keeps the focus.
  const fs::path appLog = home.path() / "app.log";
  ChildProcess app({TALVEX_DICTATION_SYNTHETIC, "--toggle-dictation"}, appLog, appLog, environment);
  const fs::path library = home.path() / ".local" / "share" / "TalvexDictation" / "Recordings";
  ASSERT_TRUE(test_support::waitUntil([&] { return recording(library) || !app.running(); }, 30s))
      << test_support::readTextFileOrEmpty(appLog);
  ASSERT_TRUE(app.running()) << test_support::readTextFileOrEmpty(appLog);

  const fs::path spoken = home.path() / "speech.wav";
  test_support::audio::writeAudioFile(spoken, {speech()}, 48000, test_support::audio::FileKind::wav16);
  const auto played = test_support::desktop::runProgram(
      {"paplay", "--server=" + pulse.serverAddress(), "--device=" + std::string(kSpeechSink), spoken.string()});
  ASSERT_EQ(played.status, 0) << played.errors;
  std::this_thread::sleep_for(300ms);  // the sound server's buffers reach the recording

  // The same command again, now to the running copy: the dictation stops and
  // its text goes into the field.
  const fs::path secondLog = home.path() / "second.log";
  ChildProcess second({TALVEX_DICTATION_SYNTHETIC, "--toggle-dictation"}, secondLog, secondLog, environment);
  EXPECT_EQ(second.wait(30s), 0) << test_support::readTextFileOrEmpty(secondLog);
  EXPECT_TRUE(test_support::waitUntil([&] {
    return test_support::readTextFileOrEmpty(fieldLog).find("plain: hello world\n") != std::string::npos;
  }, 30s)) << "field:\n"
      << test_support::readTextFileOrEmpty(fieldLog) << "application:\n"
      << test_support::readTextFileOrEmpty(appLog) << "recordings:\n"
      << records(library) << sway.message({"-t", "get_tree"}).output;

  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << test_support::readTextFileOrEmpty(appLog);
  field.stop();
}

}  // namespace
}  // namespace talvex::dictation_wayland_test
