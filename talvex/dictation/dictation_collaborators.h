#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "talvex/core/language_catalog.h"
#include "talvex/core/local_text_processor.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/core/main_executor.h"
#include "talvex/core/recording.h"
#include "talvex/core/transcript_segment.h"
#include "talvex/dictation/text_insertion.h"

namespace platform::desktop {
class AccessibilityBackend;
class KeyPoster;
class Pasteboard;
}  // namespace platform::desktop
namespace platform::sys {
class DefaultsStore;
}

// The small seams through which the dictation model reaches the slow or
// system-bound parts of the application. Each has a real implementation made
// by the model when none is given, so tests replace only what they script.
namespace talvex {

// The on-device recognizer as the dictation model uses it. The blocking calls
// run on worker threads; each throws CancellationError once `stop` is
// requested and it notices.
class DictationTranscriber {
 public:
  virtual ~DictationTranscriber() = default;
  // Whether the Parakeet model files are installed.
  virtual bool isInstalled() = 0;
  // Whether part of a Parakeet download that did not finish is on disk.
  virtual bool hasUnfinishedDownload() = 0;
  // `onWaitingForAnotherApp` is called (on the calling thread) while another
  // application holds the shared installation lock; `onProgress` with the
  // hub's reports, from the download's threads.
  virtual void install(const std::function<void()>& onWaitingForAnotherApp, std::stop_token stop,
                       const kestrelvox::DownloadProgressHandler& onProgress) = 0;
  // Loads the model; when it repairs a damaged set, `onProgress` gets the
  // download's reports, from the download's threads.
  virtual void preload(std::stop_token stop, const kestrelvox::DownloadProgressHandler& onProgress) = 0;
  virtual std::vector<TranscriptSegment> transcribe(const std::filesystem::path& url, EngineChoice engine,
                                                    const std::string& track, double offset,
                                                    const LocalTranscriber::ProgressCallback& onProgress,
                                                    std::stop_token stop) = 0;

  // LocalTranscriber in the user's models folder.
  static std::shared_ptr<DictationTranscriber> local();
};

// On-device translation as the dictation model uses it.
class DictationTextProcessor {
 public:
  virtual ~DictationTextProcessor() = default;
  virtual TextArtifact translate(const Recording& recording, const std::string& target,
                                 const std::optional<std::string>& source, const TextProgress& progress,
                                 std::stop_token stop) = 0;
  virtual std::vector<LanguageOption> languages() = 0;

  // LocalTextProcessor over `services`, by default the system's.
  static std::shared_ptr<DictationTextProcessor> local(LanguageServices services = {});
};

// The microphone recorder of one dictation. Main thread only.
class DictationRecorder {
 public:
  struct Meter {
    double averagePower = -160;  // decibels, channel 0
    double currentTime = 0;      // seconds recorded
  };

  virtual ~DictationRecorder() = default;
  // Throws an error whose what() the user reads.
  virtual void start(const std::filesystem::path& url) = 0;
  // Seconds recorded; 0 when nothing was recording.
  virtual double stop() = 0;
  // Fresh meters of the running recording; none while nothing records.
  virtual std::optional<Meter> meter() = 0;
  // Receives the message of a recording that ended by itself, on the main
  // thread.
  virtual void setOnError(std::function<void(const std::string& message)> onError) = 0;

  // MicrophoneRecorder on the sound server's default input.
  static std::shared_ptr<DictationRecorder> microphone(MainExecutor& executor);
};

// The focused field of the application the user dictates into. Main thread
// only; the searches through other applications' trees run elsewhere, and
// their results come back through the main executor.
class DictationInsertion {
 public:
  virtual ~DictationInsertion() = default;
  // The process of the frontmost application, when known; quick.
  virtual std::optional<pid_t> frontmostApplication() = 0;
  // Whether this process may read other applications' fields.
  virtual bool trusted() = 0;
  // As InsertionTarget::captureInitially: `completion` runs once, on the
  // main executor.
  virtual void captureInitially(std::optional<pid_t> expectedPID, std::stop_token stop,
                                std::function<void(std::optional<InsertionTarget>)> completion) = 0;
  // As InsertionTarget::unseenFocus: the window with the focus when the
  // session pastes into it although the accessibility bus knows nothing of
  // it; none by default.
  virtual std::optional<InsertionTarget> unseenFocusedWindow() { return std::nullopt; }
  // As InsertionTarget::insert: `completion` runs once, on the main
  // executor.
  virtual void insert(const InsertionTarget& target, const std::string& text,
                      std::function<void(InsertionResult)> completion) = 0;
  // As whenTypingAnswered: after an insertion answered awaitingPermission,
  // `answered` runs once, on the main executor, with the desktop's answer.
  virtual void whenTypingAnswered(std::function<void(platform::desktop::KeystrokeReadiness)> answered) = 0;

  // AT-SPI for the fields (with EWMH, or AT-SPI's focus events on Wayland)
  // and the session's keystroke way for the paste: XTest, the compositor's
  // virtual keyboard, the portal's remote desktop (whose restore token is
  // kept in `defaults`, which must outlive the object) or none. The
  // accessibility calls run on a thread of the object's own.
  static std::shared_ptr<DictationInsertion> system(MainExecutor& executor, platform::desktop::Pasteboard& pasteboard,
                                                    platform::desktop::KeystrokeWay keystrokes,
                                                    platform::sys::DefaultsStore& defaults);
  // Over the given backends, which must outlive the object.
  static std::shared_ptr<DictationInsertion> over(
      MainExecutor& executor, platform::desktop::AccessibilityBackend& ax, platform::desktop::Pasteboard& pasteboard,
      platform::desktop::KeyPoster& keys,
      platform::desktop::KeystrokeWay keystrokes = platform::desktop::KeystrokeWay::xtest);
};

// Plays back one audio file. Main thread only, except that the finish
// callback may come from any thread.
class DictationPlayer {
 public:
  using FinishCallback = std::function<void(bool successfully)>;

  virtual ~DictationPlayer() = default;
  virtual void setOnFinish(FinishCallback onFinish) = 0;
  virtual bool play() = 0;
  // Ends the playback quietly: no finish callback follows.
  virtual void stop() = 0;

  // Opens `file` for playing on the sound server's default output; throws an
  // error whose what() names the file and the reason when it is not
  // readable audio.
  static std::unique_ptr<DictationPlayer> open(const std::filesystem::path& file);
};
using DictationPlayerFactory = std::function<std::unique_ptr<DictationPlayer>(const std::filesystem::path& file)>;

// Reports the end of a playback on the main executor. Owned through a
// shared_ptr, so a report still on its way after the owner is gone does
// nothing.
class DictationPlaybackDelegate : public std::enable_shared_from_this<DictationPlaybackDelegate> {
 public:
  static std::shared_ptr<DictationPlaybackDelegate> make(MainExecutor& executor);

  // Called on the main thread when a playback ends; main thread only.
  std::function<void()> onFinish;

  // Any thread: queues onFinish on the main executor, whatever `successfully`
  // says.
  void audioPlayerDidFinishPlaying(bool successfully);

 private:
  struct Key {};

 public:
  DictationPlaybackDelegate(Key, MainExecutor& executor) : executor_(executor) {}

 private:
  MainExecutor& executor_;
};

// The floating panel that shows a dictation's progress. Main thread only.
class DictationOverlay {
 public:
  virtual ~DictationOverlay() = default;
  // Places the panel and brings it to the front without taking focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  // Calls `then` once the last hide() is through: at once, unless the panel
  // is still on its way off the screen, or when a show() comes first.
  virtual void whenHidden(std::function<void()> then) { then(); }
  // Shows why a dictation could not start or go on, where the user is looking,
  // for a few seconds; the next show() replaces it.
  virtual void showFailure(const std::string& message) = 0;
};

}  // namespace talvex
