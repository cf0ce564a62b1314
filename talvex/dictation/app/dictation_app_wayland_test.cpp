#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
#include "test_support/desktop/stand_in_portal.h"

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

// The application that owns the field.
enum class Toolkit { qt, gtk };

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

// The dictations that recorded, by their microphone.caf.
std::size_t recordings(const fs::path& library) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(library, error)) {
    if (entry.path().filename() == "microphone.caf" && entry.file_size(error) > 4096) ++count;
  }
  return count;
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

// Whether the field's window printed `line` (a whole line).
bool printed(const fs::path& log, const std::string& line) {
  return ("\n" + test_support::readTextFileOrEmpty(log)).find("\n" + line + "\n") != std::string::npos;
}

class DictationAppOnWayland : public testing::Test {
 protected:
  void SetUp() override {
    // The user has switched the desktop's accessibility on.
    const auto enabled = test_support::desktop::runProgram(
        {"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
         "variant:boolean:true"});
    ASSERT_EQ(enabled.status, 0) << enabled.errors;
    pulse_.pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSpeechSink, "rate=48000",
                  "channels=1", "format=s16le"});
    pulse_.pactl({"set-default-source", std::string(kSpeechSink) + ".monitor"});

    // The application's own home, runtime folder and Wayland platform; the
    // rest of this process's environment (the buses, the compositor, the
    // sound server) as it is.
    const fs::path runtime = home_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable(*entry);
      const std::string name = variable.substr(0, variable.find('='));
      if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "QT_QPA_PLATFORM" || name.starts_with("XDG_DATA") ||
          name.starts_with("XDG_CONFIG") || name.starts_with("XDG_CACHE") || name.starts_with("XDG_STATE")) {
        continue;
      }
      environment_.push_back(variable);
    }
    environment_.push_back("HOME=" + home_.path().string());
    environment_.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment_.push_back("QT_QPA_PLATFORM=wayland");
  }

  // A text field of `toolkit` that has the focus, on the accessibility bus
  // or kept off it.
  std::unique_ptr<ChildProcess> startField(bool accessible, Toolkit toolkit = Toolkit::qt) {
    std::vector<std::string> environment;
    for (const std::string& variable : environment_) {
      // Off the bus: no session bus to find the accessibility bus through.
      if (!accessible && (variable.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
                          variable.starts_with("AT_SPI_BUS_ADDRESS="))) {
        continue;
      }
      environment.push_back(variable);
    }
    environment.push_back(accessible ? "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"
                                     : "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    environment.push_back("GDK_BACKEND=wayland");
    const std::vector<std::string> window =
        toolkit == Toolkit::qt ? std::vector<std::string>{TEXT_FIELDS_WINDOW, "--echo"}
                               : std::vector<std::string>{"/usr/bin/python3", GTK_TEXT_FIELDS_WINDOW, "--echo"};
    auto field = std::make_unique<ChildProcess>(window, fieldLog_, home_.path() / "field.errors", environment);
    // The user is in the field: its window has the focus.
    EXPECT_TRUE(test_support::waitUntil([&] { return printed(fieldLog_, "active"); }, 30s))
        << test_support::readTextFileOrEmpty(fieldLog_)
        << test_support::readTextFileOrEmpty(home_.path() / "field.errors") << sway_.log();
    return field;
  }

  // `talvex-dictation --toggle-dictation` starts a copy that records, without
  // a window of its own; returns once it records.
  std::unique_ptr<ChildProcess> startDictation() {
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{TALVEX_DICTATION_SYNTHETIC, "--toggle-dictation"},
                                              appLog_, appLog_, environment_);
    EXPECT_TRUE(test_support::waitUntil([&] { return recordings(library_) == 1 || !app->running(); }, 30s))
        << test_support::readTextFileOrEmpty(appLog_);
    EXPECT_TRUE(app->running()) << test_support::readTextFileOrEmpty(appLog_);
    return app;
  }

  // The command once more, to the running copy: its exit status, and what
  // it printed.
  std::pair<std::optional<int>, std::string> toggle() {
    const fs::path log = home_.path() / "toggle.log";
    ChildProcess command({TALVEX_DICTATION_SYNTHETIC, "--toggle-dictation"}, log, log, environment_);
    const std::optional<int> status = command.wait(30s);
    return {status, test_support::readTextFileOrEmpty(log)};
  }

  // Speech into the microphone, then the same command again, now to the
  // running copy: the dictation stops and its text is delivered.
  void speakAndStop() {
    const fs::path spoken = home_.path() / "speech.wav";
    test_support::audio::writeAudioFile(spoken, {speech()}, 48000, test_support::audio::FileKind::wav16);
    const auto played = test_support::desktop::runProgram(
        {"paplay", "--server=" + pulse_.serverAddress(), "--device=" + std::string(kSpeechSink), spoken.string()});
    ASSERT_EQ(played.status, 0) << played.errors;
    std::this_thread::sleep_for(300ms);  // the sound server's buffers reach the recording
    const auto [status, printed] = toggle();
    EXPECT_EQ(status, 0) << printed;
  }

  bool fieldShows(const std::string& text) {
    return test_support::waitUntil([&] { return printed(fieldLog_, "plain: " + text); }, 30s);
  }

  std::string logs() const {
    return "field:\n" + test_support::readTextFileOrEmpty(fieldLog_) + "application:\n" +
           test_support::readTextFileOrEmpty(appLog_) + "recordings:\n" + records(library_) +
           sway_.message({"-t", "get_tree"}).output;
  }

  test_support::desktop::HeadlessSway sway_;
  test_support::desktop::AccessibilityBus bus_{std::nullopt};
  test_support::desktop::PrivatePulseAudio pulse_;
  test_support::TemporaryDirectory home_;
  std::vector<std::string> environment_;
  const fs::path fieldLog_ = home_.path() / "field.log";
  const fs::path appLog_ = home_.path() / "app.log";
  const fs::path library_ = home_.path() / ".local" / "share" / "TalvexDictation" / "Recordings";
};

TEST_F(DictationAppOnWayland, TheToggleCommandTwiceInsertsWhatWasSaidIntoTheFocusedField) {
  const auto field = startField(true);
  const auto app = startDictation();
  if (HasFailure()) return;

  // The dictation's panel is on screen, and the field keeps the focus: the
  // compositor gives it to the panel neither when it appears nor after.
  const auto panelShown = [&] {
    const std::vector<std::string> titles = sway_.windowTitles();
    return std::any_of(titles.begin(), titles.end(), [](const std::string& title) {
      return title == "Dictation" || title.starts_with("Dictation ");
    });
  };
  EXPECT_TRUE(test_support::waitUntil(panelShown, 30s)) << logs();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sway_.focusedWindowTitle(), "Text Fields") << logs();
  EXPECT_FALSE(printed(fieldLog_, "inactive")) << logs();

  speakAndStop();
  EXPECT_TRUE(fieldShows("hello world")) << logs();
  EXPECT_FALSE(printed(fieldLog_, "inactive")) << logs();

  EXPECT_EQ(app->stop(SIGTERM, 10s), 0) << test_support::readTextFileOrEmpty(appLog_);
  field->stop();
}

// A field of an application that the accessibility bus does not know: no
// field can be captured, and the paste goes to the window that has the focus,
// through the compositor's virtual keyboard. Nothing reads that field, so
// the next dictation into it is spaced from the text pasted before.
TEST_F(DictationAppOnWayland, AFieldThatAccessibilityDoesNotSeeGetsAPaste) {
  const auto field = startField(false);
  const auto app = startDictation();
  if (HasFailure()) return;
  speakAndStop();
  EXPECT_TRUE(fieldShows("hello world")) << logs();

  const auto [status, printed] = toggle();
  EXPECT_EQ(status, 0) << printed;
  EXPECT_TRUE(test_support::waitUntil([&] { return recordings(library_) == 2; }, 30s)) << logs();
  speakAndStop();
  EXPECT_TRUE(fieldShows("hello world hello world")) << logs();
  EXPECT_EQ(app->stop(SIGTERM, 10s), 0) << test_support::readTextFileOrEmpty(appLog_);
  field->stop();
}

// Where the desktop has no virtual keyboard, the paste goes through the
// portal's remote desktop, which asks the user first. A question the user
// leaves open holds up nothing: the dictation ends with its text on the
// clipboard, and the next one starts at once.
TEST_F(DictationAppOnWayland, APasteThatWaitsForThePortalsQuestionHoldsUpNoDictation) {
  // A compositor without the virtual-keyboard protocol, as wtype finds it.
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  test_support::writeTextFile(bin / "wtype", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "wtype", fs::perms::owner_all);
  for (std::string& variable : environment_) {
    if (variable.starts_with("PATH=")) variable.insert(5, bin.string() + ":");
  }
  test_support::desktop::StandInPortal portal(test_support::desktop::StandInPortal::Options{
      .globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
  const auto field = startField(false);
  const auto app = startDictation();
  if (HasFailure()) return;
  speakAndStop();
  const auto clipboard = [] { return test_support::desktop::runProgram({"wl-paste", "--no-newline"}).output; };
  EXPECT_TRUE(test_support::waitUntil([&] { return clipboard() == "hello world"; }, 30s)) << clipboard() << logs();
  ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.Start", 1)) << testing::PrintToString(portal.calls()) << logs();

  const auto [status, printed] = toggle();
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("Dictation started."), std::string::npos) << printed;
  EXPECT_TRUE(test_support::waitUntil([&] { return recordings(library_) == 2; }, 30s)) << logs();
  EXPECT_TRUE(portal.keysyms().empty());
  EXPECT_EQ(app->stop(SIGTERM, 10s), 0) << test_support::readTextFileOrEmpty(appLog_);
  field->stop();
}

// Dictation after dictation into one field of each toolkit, the application
// running all along: every text goes in, spaced from the one before.
// TALVEX_WAYLAND_DICTATIONS sets how many (a stress run takes 200).
class DictationAppOnWaylandInto : public DictationAppOnWayland, public testing::WithParamInterface<Toolkit> {};

TEST_P(DictationAppOnWaylandInto, EveryDictationInARowGoesIntoTheFocusedField) {
  int dictations = 3;
  if (const char* set = std::getenv("TALVEX_WAYLAND_DICTATIONS"); set != nullptr && *set != '\0') {
    dictations = std::max(1, std::atoi(set));
  }
  const auto field = startField(true, GetParam());
  const auto app = startDictation();
  if (HasFailure()) return;
  std::string shown;
  int delivered = 0;
  for (int dictation = 1; dictation <= dictations; ++dictation) {
    SCOPED_TRACE(dictation);
    if (dictation > 1) {
      const auto [status, said] = toggle();
      EXPECT_EQ(status, 0) << said;
      ASSERT_TRUE(test_support::waitUntil(
          [&] { return recordings(library_) == static_cast<std::size_t>(dictation); }, 30s))
          << logs();
    }
    speakAndStop();
    shown += shown.empty() ? "hello world" : " hello world";
    if (!fieldShows(shown)) {
      ADD_FAILURE() << logs();
      break;
    }
    ++delivered;
  }
  std::printf("%d of %d dictations went into the field\n", delivered, dictations);
  EXPECT_EQ(app->stop(SIGTERM, 10s), 0) << test_support::readTextFileOrEmpty(appLog_);
  field->stop();
}

INSTANTIATE_TEST_SUITE_P(Fields, DictationAppOnWaylandInto, testing::Values(Toolkit::qt, Toolkit::gtk),
                         [](const testing::TestParamInfo<Toolkit>& info) {
                           return info.param == Toolkit::qt ? std::string("Qt") : std::string("Gtk");
                         });

}  // namespace
}  // namespace talvex::dictation_wayland_test
