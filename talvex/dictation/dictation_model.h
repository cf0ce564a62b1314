#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "kestrelvox/shared/base/text_format.h"
#include "talvex/core/dictation.h"
#include "talvex/core/language_catalog.h"
#include "talvex/core/library.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"
#include "talvex/core/recording.h"
#include "talvex/core/text_processing_error.h"
#include "talvex/dictation/dictation_collaborators.h"
#include "talvex/dictation/dictation_shortcut.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "talvex/telemetry/talvex_event.h"

namespace platform::audio {
class AudioCaptureAccess;
}
namespace platform::desktop {
class HotKeyService;
class Pasteboard;
}  // namespace platform::desktop
namespace platform::sys {
class DefaultsStore;
}

namespace talvex {

class DictationModel;
class MicrophoneController;

// How far the model download of an installation has come.
struct ModelDownloadProgress {
  // 0...1: by bytes when the hub listed the files' sizes, else by files.
  double fraction = 0;
  // Bytes on disk so far (resumed parts included) and the listed total;
  // both 0 when the hub gave no sizes.
  std::int64_t bytes = 0;
  std::int64_t totalBytes = 0;

  // The download share of a hub report; none outside the transfer of files
  // (listing, loading the downloaded set).
  static std::optional<ModelDownloadProgress> of(const kestrelvox::DownloadProgress& report);
  bool operator==(const ModelDownloadProgress&) const = default;
};

// What the dictation model works with. The application makes every member
// (the desktop's and the sound server's implementations); tests give
// scripted ones. The model makes none itself: a member left empty is refused.
struct DictationModelServices {
  DictationModelServices(MainExecutor& executor, platform::desktop::Pasteboard& pasteboard)
      : executor(executor), pasteboard(pasteboard) {}

  MainExecutor& executor;
  platform::desktop::Pasteboard& pasteboard;

  // The settings; must outlive the model.
  platform::sys::DefaultsStore* defaults = nullptr;
  std::shared_ptr<MicrophoneController> microphoneState;
  std::shared_ptr<DictationTranscriber> transcriber;
  std::shared_ptr<DictationTextProcessor> textProcessor;
  std::shared_ptr<DictationRecorder> microphone;
  // The global hot keys.
  std::shared_ptr<platform::desktop::HotKeyService> hotKeys;
  // Opens the recordings library; throws when it cannot.
  std::function<Library()> openLibrary;
  std::shared_ptr<DictationInsertion> insertion;
  std::shared_ptr<platform::audio::AudioCaptureAccess> captureAccess;
  DictationPlayerFactory makePlayer;
  // Makes the recording overlay at the first dictation; may return null, and
  // the dictations then run without a panel.
  std::function<std::unique_ptr<DictationOverlay>(DictationModel&)> makeOverlay;
  // Records a usage event.
  std::function<void(TalvexEvent)> track;
  // Shows the message that stops the start-up, then `exit` ends the process
  // with status 1.
  std::function<void(const std::string& message)> presentStartupFailure;
  std::function<void(int status)> exit;
};

// What a toggle command did, for the command to print.
struct CommandOutcome {
  // A dictation was started or stopped (or its start called off); false
  // when the command changed nothing.
  bool changed = false;
  std::string message;

  bool operator==(const CommandOutcome&) const = default;
};
using CommandAnswer = std::function<void(const CommandOutcome&)>;

// The one observable object of the dictation application: its state, its
// settings, the road of every dictation from the hot key to the inserted
// text, and the history of saved dictations. Everything here belongs to the
// main thread; slow work runs on worker threads that hand their results
// back through the main executor and hold the model weakly.
class DictationModel : public std::enable_shared_from_this<DictationModel> {
 public:
  static constexpr const char* kLibraryFolder = "TalvexDictation/Recordings";
  // A model download that found no connection to the hub.
  static constexpr const char* kHubUnreachable =
      "There is no connection to the model hub, so Parakeet could not be downloaded. Try again when you are online.";
  // An installation or a repair the user cancelled; its partial files stay.
  static constexpr const char* kDownloadCanceled =
      "Parakeet download canceled. Downloading it again continues where it stopped.";
  // At start, the part of a download that did not finish, from an earlier run.
  static constexpr const char* kDownloadUnfinished =
      "Part of Parakeet is already downloaded. Downloading it continues where it stopped.";
  // The least time between two progress reports handed to the main thread.
  static constexpr std::chrono::milliseconds kDownloadProgressInterval{100};

  // Builds and starts the model. When the library cannot be opened the
  // start-up failure is presented, `exit(1)` is called and, should it
  // return, the result is null. Throws std::invalid_argument when a service
  // is missing.
  static std::shared_ptr<DictationModel> make(DictationModelServices services);
  // Waits for the model's worker threads, cancelling its job first.
  ~DictationModel();
  DictationModel(const DictationModel&) = delete;
  DictationModel& operator=(const DictationModel&) = delete;

  // ---- Published state ----
  const Published<DictationLifecycle>& lifecycle() const { return lifecycle_; }
  const Published<bool>& loadingHistory() const { return loadingHistory_; }
  const Published<std::vector<Recording>>& history() const { return history_; }
  const Published<std::optional<kestrelvox::Uuid>>& selected() const { return selected_; }
  const Published<std::string>& section() const { return section_; }
  // The latest status, whatever it concerns.
  const Published<std::string>& status() const { return status_; }
  // The status line of the dictation page, or (`translation`) of the
  // Translate page: the statuses of that kind of dictation and those of the
  // whole application, never the other kind's.
  const Published<std::string>& pageStatus(bool translation) const {
    return translation ? translationStatus_ : dictationStatus_;
  }
  // The recording processed last in this run as a plain dictation, or
  // (`translation`) as a translation; none before the first.
  const std::optional<kestrelvox::Uuid>& lastProcessed(bool translation) const {
    return translation ? lastTranslation_ : lastDictation_;
  }
  const Published<std::optional<std::string>>& error() const { return error_; }
  const Published<double>& level() const { return level_; }
  const Published<double>& seconds() const { return seconds_; }
  const Published<bool>& modelReady() const { return modelReady_; }
  const Published<bool>& preparingParakeet() const { return preparingParakeet_; }
  const Published<bool>& parakeetPrepared() const { return parakeetPrepared_; }
  const Published<std::optional<std::string>>& preparationError() const { return preparationError_; }
  // The installed Parakeet set was found damaged; preparing it again (or
  // setting it up) downloads it once more.
  const Published<bool>& parakeetDamaged() const { return parakeetDamaged_; }
  // The last preparation was a repair the user cancelled: no error, and
  // preparing again resumes its download.
  const Published<bool>& preparationCanceled() const { return preparationCanceled_; }
  // While an installation transfers the model's files; none before the first
  // report, while it loads the set and after it ended.
  const Published<std::optional<ModelDownloadProgress>>& modelDownload() const { return modelDownload_; }
  // The same for the preparation that repairs a damaged set.
  const Published<std::optional<ModelDownloadProgress>>& repairDownload() const { return repairDownload_; }
  const Published<std::string>& target() const { return target_; }
  const Published<EngineChoice>& engine() const { return engine_; }
  const Published<std::string>& source() const { return source_; }
  const Published<DictationMode>& mode() const { return mode_; }
  const Published<bool>& shortcutEnabled() const { return shortcutEnabled_; }
  const Published<DictationShortcutPreset>& shortcutPreset() const { return shortcutPreset_; }
  const Published<bool>& translationShortcutEnabled() const { return translationShortcutEnabled_; }
  const Published<std::optional<std::string>>& translationShortcutError() const { return translationShortcutError_; }
  const Published<bool>& autoInsert() const { return autoInsert_; }
  const Published<std::optional<std::string>>& shortcutError() const { return shortcutError_; }
  const Published<std::vector<LanguageOption>>& languages() const { return languages_; }
  const Published<std::optional<LanguagePair>>& languageDownload() const { return languageDownload_; }
  const Published<bool>& playing() const { return playing_; }

  DictationPhase phase() const { return lifecycle_.get().phase; }
  // Not loading the history and no dictation running.
  bool idle() const;

  // ---- What the views write ----
  // Each setting is stored at once; the hot-key settings configure the hot
  // keys again and the engine prepares Parakeet.
  void setTarget(const std::string& target);
  void setEngine(EngineChoice engine);
  void setSource(const std::string& source) { source_.set(source); }
  void setMode(DictationMode mode);
  void setShortcutEnabled(bool enabled);
  void setShortcutPreset(DictationShortcutPreset preset);
  void setTranslationShortcutEnabled(bool enabled);
  void setAutoInsert(bool enabled);
  void setSelected(const std::optional<kestrelvox::Uuid>& id) { selected_.set(id); }
  void setSection(const std::string& section) { section_.set(section); }
  void setLanguageDownload(const std::optional<LanguagePair>& pair) { languageDownload_.set(pair); }
  void setModelReady(bool ready) { modelReady_.set(ready); }
  void setError(const std::optional<std::string>& error) { error_.set(error); }
  void setPlaying(bool playing) { playing_.set(playing); }

  // ---- Collaborators ----
  MicrophoneController& microphoneState() const { return *microphoneState_; }
  const Library& library() const { return *library_; }
  // The application's clipboard, which takes text also while no window of
  // the application has the focus (wl-copy on Wayland).
  platform::desktop::Pasteboard& pasteboard() const { return services_.pasteboard; }

  // ---- Model preparation ----
  // Loads the Parakeet model in the background when it is chosen, installed,
  // not being loaded and not loaded yet. For a set found damaged it is the
  // repair: the set is downloaded again (also when an earlier repair was
  // cancelled and left it incomplete), which cancelPreparation() stops.
  void prepareParakeet();
  // Stops the preparation in progress; what a repair downloaded stays.
  void cancelPreparation();
  // Downloads, installs and loads the Parakeet model, as the job; cancel()
  // stops it, keeping what was downloaded for the next time.
  void setupModel();
  // At quit: stops the microphone polling, the hot keys, the playback, the
  // overlay and the level timer. A recording in progress is left as it is.
  void shutdown();
  // After a shutdown whose quit did not happen (a relaunch that failed): the
  // microphone polling and the hot keys again, as the settings say.
  void resume();

  // ---- The road of a dictation ----
  void shortcutPressed(bool translation);
  void shortcutReleased(bool translation);
  // A toggle sent by the command line that a desktop's own shortcut
  // settings run ("--toggle-dictation", "--toggle-translation"): a press and
  // a release in toggle mode, whatever the behavior setting. Those that come
  // while the history loads wait for it and then run in the order they came.
  // `answer` gets what the toggle did once it ran.
  void toggleFromCommand(bool translation, CommandAnswer answer = {});
  // The desktop offers no global hot keys to applications: its own shortcut
  // settings run the command line instead, and the hot-key settings show it.
  bool shortcutsByCommand() const;
  // The on-screen dictate or translate action: starts a dictation, or stops
  // the one that is recording. One started from a window of this
  // application (`fromOwnWindow`) inserts into no other application's
  // field, whichever the focus tracking of the session names.
  void button(bool translation, bool fromOwnWindow = false);
  void cancel();
  // Processes a saved recording again, plainly or as a translation.
  void retry(const Recording& recording, bool translation);
  // Ends a dictation whose capture failed; also the recorder's error
  // callback.
  void captureFailed(const std::string& message);

  // ---- History, copying and playback ----
  std::optional<Recording> current() const;
  std::optional<Recording> latestCopyableResult() const;
  void showLatestSavedResult();
  void copyResult(const Recording& recording, bool original);
  void play(const Recording& recording);
  // Ends any playback at once, whatever the phase.
  void stopPlayback();

 private:
  struct Key {};

 public:
  DictationModel(Key, DictationModelServices services);

 private:
  static constexpr const char* kClipboardRefused = "The clipboard did not take the text. It is saved in History.";
  static constexpr const char* kShortcutLost =
      "The desktop did not bind this shortcut. Choose its keys in the desktop's keyboard settings, or turn the "
      "shortcut off and on to be asked again.";
  static constexpr const char* kModelDamaged = "The speech model on this computer is damaged. Download it again?";

  // Without default member initializers: clang cannot use them for
  // std::optional<Job> before this class is complete. Whoever makes one sets
  // its id.
  struct Job {
    std::uint64_t id;
    std::stop_source stop;
    std::jthread worker;
  };
  // What the processing worker hands back.
  struct ProcessingOutcome;

  // The slice of the settings table, read at construction.
  void readSettings();
  bool openLibrary();
  void start();
  void startHistoryTask();
  void startLanguagesTask();
  void configureShortcuts();

  // A press or release of a hot key (or the command) in `mode`;
  // `noTarget` is what a translation without a target language says, on the
  // panel too. The press answers the effect it had.
  DictationEffect press(bool translation, DictationMode mode, const char* noTarget);
  void release(bool translation, DictationMode mode);
  void handle(DictationEffect effect);
  void startDictation();
  void captured(const kestrelvox::Uuid& generation, std::stop_token stop, std::optional<InsertionTarget> target);
  void permitted(const kestrelvox::Uuid& generation, std::stop_token stop, bool granted);
  bool startVoided(const kestrelvox::Uuid& generation, const std::stop_token& stop) const;
  void tick();
  void stopAndProcess();
  // `outsideWindow`: started outside this application's window, so that
  // what needs the user goes to the panel too.
  void process(const Recording& recording, std::optional<InsertionTarget> insert, bool expectsInsertion,
               bool outsideWindow = false);
  void processed(const ProcessingOutcome& outcome);
  // Pastes into the captured field, or copies; then finishes.
  void deliver(const std::string& text, const std::optional<InsertionTarget>& insert, bool expectsInsertion,
               std::uint64_t jobID);
  // On the main thread, with what the insertion of a dictation's text into
  // its field answered: says so and finishes the dictation, leaving the
  // text on the pasteboard where it was not put into the field.
  void delivered(InsertionResult result, const InsertionTarget& target, const std::string& text,
                 bool expectsInsertion);
  // The text waits on the pasteboard for the desktop's answer whether it may
  // be typed into its field (typingAnswered).
  void awaitTyping(const InsertionTarget& target, const std::string& text, std::optional<bool> translation);
  struct AwaitingPaste {
    std::uint64_t delivery = 0;
    InsertionTarget target;
    std::string text;
    // The kind of dictation whose status it is (setStatus).
    std::optional<bool> translation;
  };
  void typingAnswered(const AwaitingPaste& waiting, platform::desktop::KeystrokeReadiness answer);
  // Leaves the text on the pasteboard and says so (`why` it was not put
  // into its field, when given); answers what the user must be told.
  std::string copyForPasting(const std::string& text, bool fieldCaptured, bool expectsInsertion,
                             const char* why = nullptr);
  void finish();
  // Finishes, and tells `message` on the panel as well when the dictation
  // was started outside this application's window, where its status line
  // is not seen.
  void finishTelling(const std::string& message);
  // Shows `message` on the panel, made for it when there is none yet.
  void tellOnPanel(const std::string& message);
  // Sets the status, and the status line of the pages it concerns: those of
  // the running dictation's kind (statusTranslation_), or of `translation`'s
  // kind; with none, every page's.
  void setStatus(const std::string& text);
  void setStatus(const std::string& text, std::optional<bool> translation);
  // After a preparation or installation that loaded the model: the damaged
  // set's message leaves the error bar, and the dictations that failed on
  // it are processed.
  void repaired();
  // Processes the oldest dictation still waiting for the repair, when the
  // model is prepared and nothing else runs.
  void resumeAwaitingRepair();
  // Ends a dictation whose recording stopped before its time: a failure with
  // its message, or the user's cancel.
  void endCapture(const std::string& message, bool canceled);
  void cancelJob();
  void setPhase(DictationPhase phase);
  void upsert(const Recording& recording);
  std::string newRecordingTitle() const;
  std::optional<std::string> outputTarget(const Recording& recording) const;

  // Carries a download's reports, from its threads, to a published download
  // (modelDownload_ or repairDownload_).
  struct DownloadRelay;
  using DownloadShown = Published<std::optional<ModelDownloadProgress>> DictationModel::*;
  kestrelvox::DownloadProgressHandler relayDownload(const std::shared_ptr<DownloadRelay>& relay);
  // On the main thread once the download's work ended: an update still on
  // its way shows nothing, and the published download is cleared.
  void endDownload(DownloadRelay& relay);

  // Runs `task` on the main executor, after `delay`, if the model still
  // exists then.
  void post(std::function<void(DictationModel&)> task,
            MainExecutor::Duration delay = MainExecutor::Duration::zero());

  DictationModelServices services_;
  platform::sys::DefaultsStore& defaults_;

  Published<DictationLifecycle> lifecycle_{DictationLifecycle{}};
  Published<bool> loadingHistory_{true};
  Published<std::vector<Recording>> history_{};
  Published<std::optional<kestrelvox::Uuid>> selected_{std::nullopt};
  Published<std::string> section_{"Dictation"};
  Published<std::string> status_{"Ready to listen"};
  Published<std::string> dictationStatus_{"Ready to listen"};
  Published<std::string> translationStatus_{"Ready to listen"};
  Published<std::optional<std::string>> error_{std::nullopt};
  Published<double> level_{0.0};
  Published<double> seconds_{0.0};
  Published<bool> modelReady_{false};
  Published<bool> preparingParakeet_{false};
  Published<bool> parakeetPrepared_{false};
  Published<std::optional<std::string>> preparationError_{std::nullopt};
  Published<bool> parakeetDamaged_{false};
  Published<bool> preparationCanceled_{false};
  Published<std::optional<ModelDownloadProgress>> modelDownload_{std::nullopt};
  Published<std::optional<ModelDownloadProgress>> repairDownload_{std::nullopt};
  Published<std::string> target_{"original"};
  Published<EngineChoice> engine_{EngineChoice::parakeet};
  Published<std::string> source_{"auto"};
  Published<DictationMode> mode_{DictationMode::toggle};
  Published<bool> shortcutEnabled_{false};
  Published<DictationShortcutPreset> shortcutPreset_{DictationShortcutPreset::optionCommandD};
  Published<bool> translationShortcutEnabled_{false};
  Published<std::optional<std::string>> translationShortcutError_{std::nullopt};
  Published<bool> autoInsert_{true};
  Published<std::optional<std::string>> shortcutError_{std::nullopt};
  Published<std::vector<LanguageOption>> languages_{};
  Published<std::optional<LanguagePair>> languageDownload_{std::nullopt};
  Published<bool> playing_{false};

  std::shared_ptr<MicrophoneController> microphoneState_;
  std::optional<Library> library_;
  std::shared_ptr<DictationTranscriber> transcriber_;
  std::shared_ptr<DictationTextProcessor> textProcessor_;
  std::shared_ptr<DictationRecorder> microphone_;
  std::shared_ptr<platform::desktop::HotKeyService> hotKeys_;
  std::unique_ptr<DictationShortcut> shortcut_;
  std::unique_ptr<DictationShortcut> translationShortcut_;
  std::shared_ptr<DictationInsertion> insertionService_;
  std::shared_ptr<platform::audio::AudioCaptureAccess> captureAccess_;

  // The commands that came while the history loaded, in order.
  struct PendingCommand {
    bool translation = false;
    CommandAnswer answer;
  };
  std::deque<PendingCommand> pendingCommands_;
  // Whether the statuses set now concern a translation (true) or a plain
  // dictation (false); none: the whole application.
  std::optional<bool> statusTranslation_;
  // The dictation running now was started outside this application's window.
  bool outsideWindow_ = false;
  std::optional<kestrelvox::Uuid> lastDictation_;
  std::optional<kestrelvox::Uuid> lastTranslation_;
  // Counts the dictations started or processed and the texts put on the
  // pasteboard: a text waiting for the desktop's permission to be typed is
  // pasted only while it is the latest.
  std::uint64_t deliveries_ = 0;
  // The working state of a dictation.
  // The dictation starting now may capture the focused field of another
  // application.
  bool mayCapture_ = true;
  std::optional<std::string> activeShortcut_;
  std::string captureTarget_ = "original";
  std::optional<kestrelvox::Uuid> captureID_;
  std::optional<InsertionTarget> insertion_;
  MainTimer timer_;
  std::optional<Job> job_;
  std::uint64_t jobCount_ = 0;
  kestrelvox::Uuid generation_ = kestrelvox::Uuid::random();
  std::unique_ptr<DictationOverlay> overlay_;
  std::unique_ptr<DictationPlayer> player_;
  std::shared_ptr<DictationPlaybackDelegate> playbackDelegate_;

  // Dictations that failed on the damaged model, oldest first: each is
  // transcribed (and delivered where it was going) once the set is
  // repaired, as a dictation made while the model loads waits for it.
  struct AwaitingRepair {
    kestrelvox::Uuid id;
    std::optional<InsertionTarget> insert;
    bool expectsInsertion = false;
    bool outsideWindow = false;
  };
  std::deque<AwaitingRepair> awaitingRepair_;

  // Background work not kept in the job; joined at destruction.
  std::jthread historyWorker_;
  std::jthread languagesWorker_;
  std::jthread preloadWorker_;
};

}  // namespace talvex
