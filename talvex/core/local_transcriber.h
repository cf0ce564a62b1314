#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/download/download_config.h"
#include "talvex/core/transcript_segment.h"

namespace kestrelvox {
class AsrManager;
struct ASRResult;
}  // namespace kestrelvox

namespace platform::speech {
class SpeechService;
}

namespace talvex {

struct LiveAudioChunk;

// The recognition engine. A closed enumeration: its values are the static
// constants, in the order of allCases(). The raw values are the engine labels
// stored in recordings.
class EngineChoice {
 public:
  enum class Kind : int { parakeet, apple };

  constexpr explicit EngineChoice(Kind kind = Kind::parakeet) : kind_(kind) {}

  static const EngineChoice parakeet, apple;
  static const std::array<EngineChoice, 2>& allCases();
  // Exactly "Parakeet" or "Apple Speech"; nothing otherwise.
  static std::optional<EngineChoice> fromRawValue(std::string_view rawValue);

  constexpr Kind kind() const { return kind_; }
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  constexpr auto operator<=>(const EngineChoice&) const = default;

 private:
  Kind kind_;
};

inline constexpr EngineChoice EngineChoice::parakeet{Kind::parakeet};
inline constexpr EngineChoice EngineChoice::apple{Kind::apple};

// The transcriber's own failures; what() is the text shown to the user.
class TranscriptionError : public std::runtime_error {
 public:
  enum class Kind { modelMissing, applePermission, appleUnavailable, invalidAudio, timeout, modelDamaged };

  // `detail`: the technical reason behind the kind, for the log and the
  // history's detail; never part of what().
  explicit TranscriptionError(Kind kind, std::string detail = {});
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  static std::string description(Kind kind);

  bool operator==(const TranscriptionError& other) const noexcept { return kind_ == other.kind_; }

 private:
  Kind kind_;
  std::string detail_;
};

// A Parakeet vocabulary file that cannot be turned into an id-to-text table.
class VocabularyDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The vocabulary file's JSON object of decimal ids and token texts. Keys that
// are not a base-10 signed 64-bit integer ("+"/"-" then digits) are skipped,
// and so are ids beyond the range of token ids. VocabularyDecodingError when
// the document is not an object of strings, or when two keys name one id
// ("7" and "07").
std::unordered_map<int, std::string> decodeParakeetVocabulary(std::string_view json);

// Turns recorded audio into timed transcript segments on this machine, with
// the Parakeet model or the system's speech recognizer. Thread-safe: one
// mutex guards the loaded model and the load in flight, and is never held
// while loading, transcribing or waiting. Every blocking operation takes a
// stop token and throws kestrelvox::CancellationError when it is cancelled.
class LocalTranscriber {
 public:
  // Called with each progress text; the call waits for it to return.
  using ProgressCallback = std::function<void(const std::string&)>;

  struct Options {
    // The system speech service; null means the platform's own.
    std::shared_ptr<platform::speech::SpeechService> speechService{};
    // How long one system recognition request may run.
    std::chrono::milliseconds appleRequestTimeout{std::chrono::seconds(60)};
  };

  LocalTranscriber();
  explicit LocalTranscriber(Options options);
  ~LocalTranscriber();
  LocalTranscriber(const LocalTranscriber&) = delete;
  LocalTranscriber& operator=(const LocalTranscriber&) = delete;

  // The Parakeet v3 folder inside the engine's models directory.
  static std::filesystem::path modelDirectory();
  // Whether the Parakeet v3 set (int8 encoder) is installed there.
  static bool isInstalled();
  // Whether part of the set is there without the whole: a download that was
  // cancelled or cut off, which the next one continues.
  static bool hasUnfinishedDownload();

  // Downloads the model set when it is missing and loads it, all under the
  // installation lock shared with the sibling applications.
  // `onWaitingForAnotherApp` is called at most once, when another holder
  // makes this call wait. `onProgress` gets the hub's reports, on the
  // download's threads. A cancelled download leaves its partial files, and
  // the next install resumes from them.
  void install(const std::function<void()>& onWaitingForAnotherApp = {}, std::stop_token stop = {},
               const kestrelvox::DownloadProgressHandler& onProgress = {});
  // Loads the model ahead of the first transcription. After a load that
  // found the installed set damaged (TranscriptionError modelDamaged), the
  // next preload repairs it: under the installation lock the hub's
  // load-with-recovery downloads again the files that do not match its
  // listing (the whole set when every file matches), with
  // `onProgress` getting the download's reports (on its threads). A repair
  // cancelled through `stop` leaves its partial files, and the next preload
  // resumes from them.
  void preload(std::stop_token stop = {}, const kestrelvox::DownloadProgressHandler& onProgress = {});

  // The segments of the audio file, each with `track` and `offset` seconds
  // added to its times.
  std::vector<TranscriptSegment> transcribe(const std::filesystem::path& url, EngineChoice engine,
                                            const std::string& track, double offset,
                                            const ProgressCallback& onProgress = {}, std::stop_token stop = {});
  // The trimmed text of mono 16 kHz samples, with Parakeet.
  std::string transcribeSamples(std::span<const float> samples, std::stop_token stop = {});
  // The text of a live window; empty for silence, without touching the model.
  std::string caption(const LiveAudioChunk& chunk, std::stop_token stop = {});

  // The segments of a Parakeet result: one per run of tokens, a new one at
  // a word-initial token after a pause of more than 1.2 s or once the
  // segment would pass 18 s.
  static std::vector<TranscriptSegment> segments(const kestrelvox::ASRResult& result, const std::string& track,
                                                 double offset);

 private:
  // Whether a load that finds the set damaged downloads it again, and
  // whether it must take the installation lock for that.
  enum class Repair { never, underTheLock, lockHeld };

  void prepare(std::stop_token stop, Repair repair, const kestrelvox::DownloadProgressHandler& onProgress = {});
  void loadModel(Repair repair, std::stop_token stop, const kestrelvox::DownloadProgressHandler& onProgress);
  void loadInstalledSet();
  std::shared_ptr<kestrelvox::AsrManager> loadedManager() const;
  std::vector<TranscriptSegment> appleTranscribe(const std::filesystem::path& url, const std::string& track,
                                                 double offset, std::stop_token stop);

  const Options options_;
  mutable std::mutex mutex_;
  // Tells waiters that the load in flight has ended.
  std::condition_variable_any preparationEnded_;
  std::shared_ptr<kestrelvox::AsrManager> manager_;
  std::optional<std::shared_future<void>> preparation_;
  // The last load found the set damaged.
  std::atomic<bool> damaged_{false};
};

}  // namespace talvex
