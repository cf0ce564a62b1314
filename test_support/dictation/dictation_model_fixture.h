#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/audio_capture_access.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/hot_key_service.h"
#include "platform/sys/cancellation.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/library.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/models/audio_input_devices.h"
#include "talvex/ui/models/microphone_controller.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

// Scripted collaborators of the dictation model and a fixture that builds the
// model over them, in private XDG folders. Every fake writes what it is asked
// to do into one shared log, so tests can check the order of effects.
namespace talvex::dictation_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Log = std::shared_ptr<std::vector<std::string>>;

class FakePasteboard final : public platform::desktop::Pasteboard {
 public:
  void clearContents() override { contents.reset(); }
  bool setString(const std::string& text) override {
    if (refuses) return false;
    contents = text;
    return true;
  }
  std::optional<std::string> contents;
  // Like a clipboard that no owner takes (no X server, another client
  // holding it).
  bool refuses = false;
};

class FakeHotKeys final : public platform::desktop::HotKeyService {
 public:
  struct Registration {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    std::uint32_t id;
    bool operator==(const Registration&) const = default;
  };

  explicit FakeHotKeys(Log log) : log_(std::move(log)) {}

  bool globalHotKeysUnavailable() const override { return unavailable; }
  std::int32_t installHandler(platform::desktop::HotKeyHandler handler,
                              platform::desktop::HotKeyHandlerRef& ref) override {
    ref = next_++;
    handlers.emplace(ref, std::move(handler));
    return platform::desktop::kHotKeyNoErr;
  }
  void removeHandler(platform::desktop::HotKeyHandlerRef ref) override { handlers.erase(ref); }
  std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, platform::desktop::HotKeyID hotKey,
                              platform::desktop::HotKeyRef& ref) override {
    if (taken.count({keyCode, modifiers})) return -9878;
    ref = next_++;
    registrations.emplace(ref, Registration{keyCode, modifiers, hotKey.id});
    return platform::desktop::kHotKeyNoErr;
  }
  void unregisterHotKey(platform::desktop::HotKeyRef ref) override {
    const auto found = registrations.find(ref);
    if (found == registrations.end()) return;
    log_->push_back("unregister " + std::to_string(found->second.id));
    registrations.erase(found);
  }

  // The registrations, by hot-key identifier.
  std::map<std::uint32_t, Registration> byID() const {
    std::map<std::uint32_t, Registration> result;
    for (const auto& [ref, registration] : registrations) result.emplace(registration.id, registration);
    return result;
  }

  // Offers `event` to the handlers, as the service's thread would.
  void offer(const platform::desktop::HotKeyEvent& event) {
    for (const auto& [ref, handler] : handlers) {
      if (handler(event) == platform::desktop::kHotKeyNoErr) return;
    }
  }

  // A desktop that lets no application have global hot keys.
  bool unavailable = false;
  // Combinations another application holds.
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
  std::map<platform::desktop::HotKeyRef, Registration> registrations;
  std::map<platform::desktop::HotKeyHandlerRef, platform::desktop::HotKeyHandler> handlers;

 private:
  Log log_;
  std::uint64_t next_ = 1;
};

class FakeInputDevices final : public AudioInputDevices {
 public:
  explicit FakeInputDevices(Log log) : log_(std::move(log)) {}
  std::optional<AudioDeviceId> defaultInputDevice() override {
    // One line per refresh, however many questions it asks.
    if (log_->empty() || log_->back() != "microphone state read") log_->push_back("microphone state read");
    return 1;
  }
  bool hasMute(AudioDeviceId) override { return true; }
  std::optional<std::uint32_t> readMute(AudioDeviceId) override { return 0; }
  std::optional<bool> isMuteSettable(AudioDeviceId) override { return true; }
  bool writeMute(AudioDeviceId, std::uint32_t) override { return true; }
  std::optional<std::string> name(AudioDeviceId) override { return "Microphone"; }

 private:
  Log log_;
};

// A recognizer whose operations run what the test scripts; thread-safe.
class FakeTranscriber final : public DictationTranscriber {
 public:
  using Transcribe = std::function<std::vector<TranscriptSegment>(const fs::path&, std::stop_token)>;

  bool isInstalled() override { return installed; }
  bool hasUnfinishedDownload() override { return unfinishedDownload; }
  void install(const std::function<void()>& onWaiting, std::stop_token stop,
               const kestrelvox::DownloadProgressHandler& onProgress) override {
    ++installs;
    if (onProgressInstall) onProgressInstall(onProgress, stop);
    if (onInstall) onInstall(onWaiting, stop);
  }
  void preload(std::stop_token, const kestrelvox::DownloadProgressHandler&) override {
    ++preloads;
    if (preloadFails) throw std::runtime_error("the model is damaged");
  }
  std::vector<TranscriptSegment> transcribe(const fs::path& url, EngineChoice, const std::string&, double,
                                            const LocalTranscriber::ProgressCallback&,
                                            std::stop_token stop) override {
    ++transcriptions;
    return onTranscribe ? onTranscribe(url, stop) : std::vector<TranscriptSegment>{};
  }

  std::atomic<bool> installed{false};
  std::atomic<bool> unfinishedDownload{false};
  std::atomic<bool> preloadFails{false};
  std::atomic<int> installs{0}, preloads{0}, transcriptions{0};
  std::function<void(const std::function<void()>&, std::stop_token)> onInstall;
  // Runs before `onInstall`, with the model's progress handler.
  std::function<void(const kestrelvox::DownloadProgressHandler&, std::stop_token)> onProgressInstall;
  Transcribe onTranscribe;
};

class FakeTextProcessor final : public DictationTextProcessor {
 public:
  using Translate = std::function<TextArtifact(const Recording&, const std::string&)>;
  TextArtifact translate(const Recording& recording, const std::string& target, const std::optional<std::string>&,
                         const TextProgress&, std::stop_token) override {
    if (!onTranslate) throw std::runtime_error("no translation scripted");
    return onTranslate(recording, target);
  }
  std::vector<LanguageOption> languages() override { return offered; }
  Translate onTranslate;
  std::vector<LanguageOption> offered;
};

class FakeRecorder final : public DictationRecorder {
 public:
  explicit FakeRecorder(Log log) : log_(std::move(log)) {}
  void start(const fs::path& url) override {
    if (startError) throw std::runtime_error(*startError);
    fs::create_directories(url.parent_path());
    if (writeAudio) {
      writeAudio(url);
    } else if (std::FILE* file = std::fopen(url.c_str(), "wb")) {
      std::fclose(file);
    }
    running = true;
    ++starts;
  }
  double stop() override {
    const bool was = running;
    running = false;
    return was ? recordedSeconds : 0;
  }
  std::optional<Meter> meter() override {
    ++meterReads;
    if (!running) return std::nullopt;
    return Meter{averagePower, recordedSeconds};
  }
  void setOnError(std::function<void(const std::string&)> onError) override { this->onError = std::move(onError); }

  bool running = false;
  int starts = 0;
  int meterReads = 0;
  double recordedSeconds = 2.5;
  double averagePower = -160;
  std::optional<std::string> startError;
  // Writes the recording's file at start; an empty file without it.
  std::function<void(const fs::path&)> writeAudio;
  std::function<void(const std::string&)> onError;

 private:
  Log log_;
};

class FakeInsertion final : public DictationInsertion {
 public:
  std::optional<pid_t> frontmostApplication() override { return frontmost; }
  bool trusted() override { return isTrusted; }
  void captureInitially(std::optional<pid_t> expectedPID, std::stop_token,
                        std::function<void(std::optional<InsertionTarget>)> completion) override {
    askedFor.push_back(expectedPID);
    pending = std::move(completion);
    if (!holdCapture) answerCapture();
  }
  std::optional<InsertionTarget> unseenFocusedWindow() override { return unseen; }
  void insert(const InsertionTarget& target, const std::string& text,
              std::function<void(InsertionResult)> completion) override {
    if (onInsert) onInsert();
    inserted.emplace_back(target.appName, text);
    completion(insertResult);
  }
  void whenTypingAnswered(std::function<void(platform::desktop::KeystrokeReadiness)> answered) override {
    typingWaiters.push_back(std::move(answered));
  }
  // The desktop answers whether typing is allowed (as the real one, on the
  // main thread).
  void answerTyping(platform::desktop::KeystrokeReadiness answer) {
    for (auto& waiter : std::exchange(typingWaiters, {})) waiter(answer);
  }
  // Hands the capture's answer over (on the main thread, as the real one).
  void answerCapture() {
    if (!pending) return;
    auto completion = std::exchange(pending, nullptr);
    completion(expectedPIDCapture());
  }

  std::optional<pid_t> frontmost = 4242;
  bool isTrusted = true;
  bool holdCapture = false;
  // The field found when the expected process is frontmost.
  std::optional<InsertionTarget> field;
  // The window with the focus that accessibility does not see, where the
  // session pastes into it.
  std::optional<InsertionTarget> unseen;
  InsertionResult insertResult = InsertionResult::pasteRequested;
  std::vector<std::optional<pid_t>> askedFor;
  std::vector<std::pair<std::string, std::string>> inserted;
  // Runs as the delivery begins.
  std::function<void()> onInsert;
  // Those waiting for the desktop's answer whether typing is allowed.
  std::vector<std::function<void(platform::desktop::KeystrokeReadiness)>> typingWaiters;

 private:
  std::optional<InsertionTarget> expectedPIDCapture() const {
    if (askedFor.empty() || !askedFor.back()) return std::nullopt;
    return field;
  }
  std::function<void(std::optional<InsertionTarget>)> pending;
};

// Holds the permission answer until the test gives it, or answers at once.
class FakeCaptureAccess final : public platform::audio::AudioCaptureAccess {
 public:
  void requestAccess(std::function<void(bool)> completion) override {
    ++requests;
    if (answer) {
      completion(*answer);
    } else {
      pending = std::move(completion);
    }
  }
  void grant(bool granted) {
    if (auto completion = std::exchange(pending, nullptr)) completion(granted);
  }
  std::optional<bool> answer = true;
  std::function<void(bool)> pending;
  int requests = 0;
};

class FakeOverlay final : public DictationOverlay {
 public:
  explicit FakeOverlay(Log log) : log_(std::move(log)) {}
  void show() override {
    visible = true;
    log_->push_back("overlay show");
  }
  void hide() override {
    log_->push_back("overlay hide");
    if (holdsHide) {
      leaving = true;
      return;
    }
    visible = false;
  }
  // With holdsHide, a hide completes only here, as a panel does that waits
  // for the compositor before it goes.
  void finishHide() {
    if (!leaving) return;
    leaving = false;
    visible = false;
    for (const auto& then : std::exchange(whenHidden_, {})) then();
  }
  void whenHidden(std::function<void()> then) override {
    if (!leaving) return then();
    whenHidden_.push_back(std::move(then));
  }
  void showFailure(const std::string& message) override {
    visible = true;
    failure = message;
    log_->push_back("overlay failure");
  }
  bool visible = false;
  bool holdsHide = false;
  bool leaving = false;
  std::optional<std::string> failure;

 private:
  Log log_;
  std::vector<std::function<void()>> whenHidden_;
};

class FakePlayer final : public DictationPlayer {
 public:
  FakePlayer(fs::path file, Log log, bool starts) : file(std::move(file)), log_(std::move(log)), starts_(starts) {}
  void setOnFinish(FinishCallback callback) override { onFinish = std::move(callback); }
  bool play() override {
    log_->push_back("player play");
    return starts_;
  }
  void stop() override { log_->push_back("player stop"); }

  fs::path file;
  FinishCallback onFinish;

 private:
  Log log_;
  bool starts_;
};

// The model over the fakes, with its library, settings and data in a
// temporary folder. Tests set up the fakes, call makeModel() and drive the
// main executor by hand.
class DictationModelFixture : public ::testing::Test {
 protected:
  DictationModelFixture()
      : dataHome_("XDG_DATA_HOME", (folder_ / "data").string()),
        configHome_("XDG_CONFIG_HOME", (folder_ / "config").string()) {}

  ~DictationModelFixture() override {
    model.reset();
    executor.runUntilIdle();
  }

  fs::path libraryRoot() const { return folder_ / "data" / "TalvexDictation" / "Recordings"; }

  DictationModelServices services() {
    DictationModelServices made(executor, pasteboard);
    made.defaults = &defaults;
    made.microphoneState = MicrophoneController::make(executor, std::make_shared<FakeInputDevices>(log));
    made.transcriber = transcriber;
    made.textProcessor = textProcessor;
    made.microphone = recorder;
    made.hotKeys = hotKeyService ? hotKeyService : hotKeys;
    made.openLibrary = openLibrary ? openLibrary : [root = libraryRoot()] { return Library(root); };
    made.insertion = insertionService ? insertionService : insertion;
    made.captureAccess = captureAccess;
    made.makePlayer = [this](const fs::path& file) -> std::unique_ptr<DictationPlayer> {
      if (playerError) throw std::runtime_error(*playerError);
      auto player = std::make_unique<FakePlayer>(file, log, playerStarts);
      lastPlayer = player.get();
      return player;
    };
    made.makeOverlay = [this](DictationModel&) -> std::unique_ptr<DictationOverlay> {
      auto made = std::make_unique<FakeOverlay>(log);
      overlay = made.get();
      return made;
    };
    made.track = [this](TalvexEvent event) { events.push_back(event); };
    made.presentStartupFailure = [this](const std::string& message) { presented.push_back(message); };
    made.exit = [this](int status) { exitStatus = status; };
    return made;
  }

  // Makes the model and waits until its history is loaded.
  void makeModel(bool waitForHistory = true) {
    model = DictationModel::make(services());
    if (model && waitForHistory) {
      ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
    }
  }

  // Runs the main executor until `condition` holds (work on other threads
  // included); false after 10 s.
  bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      executor.runUntilIdle();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // A saved recording with `texts` as segments.
  Recording saved(std::vector<std::string> texts, Date createdAt, std::optional<std::string> target = std::nullopt) {
    Recording recording{.title = "Saved", .createdAt = createdAt};
    recording.state = texts.empty() ? "interrupted" : "done";
    for (auto& text : texts) recording.segments.push_back(TranscriptSegment{.text = std::move(text)});
    recording.dictationTarget = std::move(target);
    Library(libraryRoot()).save(recording);
    return recording;
  }

  std::optional<Recording> stored(const kestrelvox::Uuid& id) const {
    for (const Recording& recording : Library(libraryRoot()).load(false)) {
      if (recording.id == id) return recording;
    }
    return std::nullopt;
  }

  test_support::TemporaryDirectory folder_;
  test_support::process::ScopedEnvironmentVariable dataHome_;
  test_support::process::ScopedEnvironmentVariable configHome_;
  Log log = std::make_shared<std::vector<std::string>>();
  ManualMainExecutor executor;
  platform::sys::DefaultsStore defaults{folder_ / "config" / "defaults.json"};
  FakePasteboard pasteboard;
  std::shared_ptr<FakeHotKeys> hotKeys = std::make_shared<FakeHotKeys>(log);
  // A real service in place of the fake, when a test sets one.
  std::shared_ptr<platform::desktop::HotKeyService> hotKeyService;
  std::shared_ptr<DictationTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  std::shared_ptr<DictationTextProcessor> textProcessor = std::make_shared<FakeTextProcessor>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(log);
  std::shared_ptr<FakeInsertion> insertion = std::make_shared<FakeInsertion>();
  // A real insertion in place of the fake, when a test sets one.
  std::shared_ptr<DictationInsertion> insertionService;
  std::shared_ptr<FakeCaptureAccess> captureAccess = std::make_shared<FakeCaptureAccess>();
  std::function<Library()> openLibrary;
  std::optional<std::string> playerError;
  bool playerStarts = true;  // false: the sound server refuses the playback
  FakePlayer* lastPlayer = nullptr;
  FakeOverlay* overlay = nullptr;
  std::vector<TalvexEvent> events;
  std::vector<std::string> presented;
  std::optional<int> exitStatus;
  std::shared_ptr<DictationModel> model;

  FakeTranscriber& fakeTranscriber() { return static_cast<FakeTranscriber&>(*transcriber); }
  FakeTextProcessor& fakeTextProcessor() { return static_cast<FakeTextProcessor&>(*textProcessor); }
};

}  // namespace talvex::dictation_testing
