#include "talvex/dictation/dictation_collaborators.h"

#include <chrono>
#include <utility>

#include "platform/audio/pulse/audio_player.h"
#include "platform/desktop/atspi_accessibility.h"
#include "platform/desktop/remote_desktop_key_poster.h"
#include "platform/desktop/virtual_keyboard_key_poster.h"
#include "platform/desktop/x11_key_poster.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/serial_worker.h"
#include "talvex/dictation/microphone_recorder.h"

namespace talvex {
namespace {

class LocalTranscriberService final : public DictationTranscriber {
 public:
  bool isInstalled() override { return LocalTranscriber::isInstalled(); }
  bool hasUnfinishedDownload() override { return LocalTranscriber::hasUnfinishedDownload(); }
  void install(const std::function<void()>& onWaitingForAnotherApp, std::stop_token stop,
               const kestrelvox::DownloadProgressHandler& onProgress) override {
    transcriber_.install(onWaitingForAnotherApp, std::move(stop), onProgress);
  }
  void preload(std::stop_token stop, const kestrelvox::DownloadProgressHandler& onProgress) override {
    transcriber_.preload(std::move(stop), onProgress);
  }
  std::vector<TranscriptSegment> transcribe(const std::filesystem::path& url, EngineChoice engine,
                                            const std::string& track, double offset,
                                            const LocalTranscriber::ProgressCallback& onProgress,
                                            std::stop_token stop) override {
    return transcriber_.transcribe(url, engine, track, offset, onProgress, std::move(stop));
  }

 private:
  LocalTranscriber transcriber_;
};

class LocalTextProcessorService final : public DictationTextProcessor {
 public:
  explicit LocalTextProcessorService(LanguageServices services)
      : translation_(services.translation), processor_(std::move(services)) {}

  TextArtifact translate(const Recording& recording, const std::string& target,
                         const std::optional<std::string>& source, const TextProgress& progress,
                         std::stop_token stop) override {
    return processor_.translate(recording, target, source, progress, std::move(stop));
  }
  std::vector<LanguageOption> languages() override { return LocalTextProcessor::languages(*translation_); }

 private:
  std::shared_ptr<platform::lang::TranslationService> translation_;
  LocalTextProcessor processor_;
};

class MicrophoneService final : public DictationRecorder {
 public:
  explicit MicrophoneService(MainExecutor& executor) : recorder_(MicrophoneRecorder::make(executor)) {}

  void start(const std::filesystem::path& url) override { recorder_->start(url); }
  double stop() override { return recorder_->stop(); }
  std::optional<Meter> meter() override {
    const auto& running = recorder_->recorder;
    if (!running) return std::nullopt;
    running->updateMeters();
    return Meter{running->averagePower(0), running->currentTime()};
  }
  void setOnError(std::function<void(const std::string&)> onError) override { recorder_->onError = std::move(onError); }

 private:
  std::shared_ptr<MicrophoneRecorder> recorder_;
};

class InsertionService : public DictationInsertion {
 public:
  InsertionService(MainExecutor& executor, platform::desktop::AccessibilityBackend& ax,
                   platform::desktop::Pasteboard& pasteboard, platform::desktop::KeyPoster& keys,
                   platform::desktop::KeystrokeWay keystrokes)
      : ax_(ax), context_{ax, pasteboard, keys, executor} {
    context_.keystrokes = keystrokes;
    // One thread for every call into other applications' trees: the library
    // is not thread-safe, and a search may take seconds. The bus's own
    // traffic is handled there too, after each task and every few seconds.
    context_.background = [this](std::function<void()> task) {
      worker_.post([this, task = std::move(task)] {
        task();
        ax_.dispatchPending();
      });
    };
    worker_.post([this] { ax_.handleEventsOnThisThread(); });
    dispatching_ = executor.scheduleRepeating(std::chrono::seconds(2), [this] {
      worker_.post([this] { ax_.dispatchPending(); });
    });
  }

  std::optional<pid_t> frontmostApplication() override { return ax_.frontmostProcess(); }
  bool trusted() override { return ax_.trusted(); }
  void captureInitially(std::optional<pid_t> expectedPID, std::stop_token stop,
                        std::function<void(std::optional<InsertionTarget>)> completion) override {
    InsertionTarget::captureInitially(context_, expectedPID, std::move(stop), std::move(completion));
  }
  std::optional<InsertionTarget> unseenFocusedWindow() override { return InsertionTarget::unseenFocus(context_); }
  void insert(const InsertionTarget& target, const std::string& text,
              std::function<void(InsertionResult)> completion) override {
    target.insert(context_, text, std::move(completion));
  }
  void whenTypingAnswered(std::function<void(platform::desktop::KeystrokeReadiness)> answered) override {
    talvex::whenTypingAnswered(context_, std::move(answered));
  }

 private:
  platform::desktop::AccessibilityBackend& ax_;
  InsertionContext context_;
  MainTimer dispatching_;
  // Last: its thread ends before what its tasks use goes.
  SerialWorker worker_;
};

// A session without a keystroke way.
class NoKeystrokes final : public platform::desktop::KeyPoster {
 public:
  bool prepareKeystroke(std::uint32_t) override { return false; }
  void postKeystroke(pid_t, std::uint32_t, std::uint64_t) override {}
};

// Where the portal's permission to type is remembered between runs.
constexpr const char* kRemoteDesktopTokenKey = "remoteDesktopRestoreToken";

std::unique_ptr<platform::desktop::KeyPoster> systemKeyPoster(platform::desktop::KeystrokeWay keystrokes,
                                                              platform::sys::DefaultsStore& defaults) {
  using Way = platform::desktop::KeystrokeWay;
  switch (keystrokes) {
    case Way::xtest:
      return std::make_unique<platform::desktop::X11KeyPoster>();
    case Way::virtualKeyboard:
      return std::make_unique<platform::desktop::VirtualKeyboardKeyPoster>();
    case Way::remoteDesktop:
      return std::make_unique<platform::desktop::RemoteDesktopKeyPoster>(
          platform::desktop::RemoteDesktopKeyPoster::Options{
              .loadRestoreToken = [&defaults] { return defaults.string(kRemoteDesktopTokenKey); },
              .saveRestoreToken = [&defaults](const std::string& token) {
                defaults.setString(kRemoteDesktopTokenKey, token);
              }});
    case Way::none:
      break;
  }
  return std::make_unique<NoKeystrokes>();
}

// The system backends of the insertion service: a base of their own, made
// before the service and gone after it (and after its thread).
struct SystemInsertionBackends {
  SystemInsertionBackends(platform::desktop::KeystrokeWay keystrokes, platform::sys::DefaultsStore& defaults)
      : keys(systemKeyPoster(keystrokes, defaults)) {}
  std::unique_ptr<platform::desktop::AtspiAccessibility> ax = std::make_unique<platform::desktop::AtspiAccessibility>();
  std::unique_ptr<platform::desktop::KeyPoster> keys;
};

class SystemInsertion final : private SystemInsertionBackends, public InsertionService {
 public:
  SystemInsertion(MainExecutor& executor, platform::desktop::Pasteboard& pasteboard,
                  platform::desktop::KeystrokeWay keystrokes, platform::sys::DefaultsStore& defaults)
      : SystemInsertionBackends(keystrokes, defaults), InsertionService(executor, *ax, pasteboard, *keys, keystrokes) {}
};

class PulsePlayer final : public DictationPlayer {
 public:
  explicit PulsePlayer(const std::filesystem::path& file) : player_(file) {}
  void setOnFinish(FinishCallback onFinish) override { player_.setOnFinish(std::move(onFinish)); }
  bool play() override { return player_.play(); }
  void stop() override { player_.stop(); }

 private:
  platform::audio::AudioPlayer player_;
};

}  // namespace

std::shared_ptr<DictationTranscriber> DictationTranscriber::local() {
  return std::make_shared<LocalTranscriberService>();
}

std::shared_ptr<DictationTextProcessor> DictationTextProcessor::local(LanguageServices services) {
  return std::make_shared<LocalTextProcessorService>(std::move(services));
}

std::shared_ptr<DictationRecorder> DictationRecorder::microphone(MainExecutor& executor) {
  return std::make_shared<MicrophoneService>(executor);
}

std::shared_ptr<DictationInsertion> DictationInsertion::system(MainExecutor& executor,
                                                               platform::desktop::Pasteboard& pasteboard,
                                                               platform::desktop::KeystrokeWay keystrokes,
                                                               platform::sys::DefaultsStore& defaults) {
  return std::make_shared<SystemInsertion>(executor, pasteboard, keystrokes, defaults);
}

std::shared_ptr<DictationInsertion> DictationInsertion::over(MainExecutor& executor,
                                                             platform::desktop::AccessibilityBackend& ax,
                                                             platform::desktop::Pasteboard& pasteboard,
                                                             platform::desktop::KeyPoster& keys,
                                                             platform::desktop::KeystrokeWay keystrokes) {
  return std::make_shared<InsertionService>(executor, ax, pasteboard, keys, keystrokes);
}

std::unique_ptr<DictationPlayer> DictationPlayer::open(const std::filesystem::path& file) {
  return std::make_unique<PulsePlayer>(file);
}

std::shared_ptr<DictationPlaybackDelegate> DictationPlaybackDelegate::make(MainExecutor& executor) {
  return std::make_shared<DictationPlaybackDelegate>(Key{}, executor);
}

void DictationPlaybackDelegate::audioPlayerDidFinishPlaying(bool /*successfully*/) {
  executor_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && self->onFinish) self->onFinish();
  });
}

}  // namespace talvex
