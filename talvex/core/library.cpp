#include "talvex/core/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/worker_pool.h"
#include "platform/audio/audio_file.h"
#include "platform/sys/files.h"
#include "talvex/core/record_json.h"

namespace fs = std::filesystem;

namespace talvex {
namespace {

// A record of a ten-hour meeting is a few megabytes; anything near this is
// not a record, and reading it whole would only exhaust memory.
constexpr std::size_t kLargestRecordFile = std::size_t{256} << 20;

constexpr std::array<std::string_view, 9> kAudioExtensions = {"caf", "wav",  "aiff", "aif", "m4a",
                                                              "mp3", "flac", "mp4",  "aac"};

// The whole file, or none when it cannot be read or is larger than `limit`.
std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit) {
  try {
    return platform::sys::readFile(path, limit);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

Recording readRecord(const fs::path& folder) {
  const auto text = readSmallFile(folder / Library::kRecordFileName, kLargestRecordFile);
  if (!text) throw RecordDecodingError("", "the file cannot be read");
  return decodeRecording(*text);
}

Recording placeholder(const kestrelvox::Uuid& id) {
  Recording record{.id = id, .title = std::string(Library::kPlaceholderTitle), .state = "interrupted"};
  record.failure = std::string(Library::kUnreadableFailure);
  return record;
}

std::vector<std::string> audioFilesIn(const fs::path& folder);

double secondsIn(const fs::path& folder) {
  double seconds = 0;
  for (const std::string& name : audioFilesIn(folder)) {
    try {
      const platform::audio::AudioFile file(folder / name);
      const double rate = file.fileFormat().sampleRate();
      if (rate > 0) seconds += static_cast<double>(file.length()) / rate;
    } catch (const platform::audio::AudioFileError&) {
    }
  }
  return seconds;
}

std::vector<std::string> audioFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string extension = path.extension().string();
    if (extension.size() < 2) continue;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) != kAudioExtensions.end()) {
      names.push_back(path.filename().string());
    }
  }
  if (error) return {};
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, double> offsetsIn(const fs::path& folder) {
  const auto text = readSmallFile(folder / Library::kOffsetsFileName, kLargestRecordFile);
  if (!text) return {};
  std::map<std::string, double> offsets;
  try {
    recordjson::read(recordjson::parse(*text), offsets);
  } catch (const RecordDecodingError&) {
    return {};
  }
  return offsets;
}

// Gives the unreadable record file in `folder` a further name of its own,
// so the save about to replace it cannot destroy it. A hard link keeps
// "recording.json" in place until the atomic replacement; where links are
// not possible the file is renamed. Neither replaces an existing file.
void keepUnreadableRecord(const fs::path& folder) {
  const fs::path record = folder / Library::kRecordFileName;
  struct stat info {};
  if (::lstat(record.c_str(), &info) != 0) return;  // nothing there to keep
  if (S_ISREG(info.st_mode)) {
    if (info.st_size == 0) return;  // nothing in it to keep
    if (const auto text = readSmallFile(record, kLargestRecordFile)) {
      try {
        decodeRecording(*text);
        return;  // readable: the save may replace it
      } catch (const RecordDecodingError&) {
      }
    }
  }
  const std::string stem(Library::kUnreadableRecordFileName.substr(0, Library::kUnreadableRecordFileName.size() - 5));
  for (int number = 1; number <= 1000; ++number) {
    const fs::path kept = folder / (number == 1 ? stem + ".json" : stem + "-" + std::to_string(number) + ".json");
    if (::link(record.c_str(), kept.c_str()) == 0) return;
    if (errno == EEXIST) continue;
    if (::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    throw fs::filesystem_error("cannot keep the unreadable record before replacing it", record, kept,
                               std::error_code(errno, std::generic_category()));
  }
  throw fs::filesystem_error("too many unreadable records are kept beside", record,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace

Library::Library(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

fs::path Library::folder(const kestrelvox::Uuid& id) const { return root_ / id.toString(); }

void Library::save(const Recording& recording) const { save(recording, false); }

void Library::save(const Recording& recording, bool recordFileKnownReadable) const {
  // Encoding comes first: a record that cannot be written must not leave an
  // empty folder behind, which would load as a placeholder.
  const std::string bytes = encodeRecording(recording);
  const fs::path folder = this->folder(recording.id);
  fs::create_directories(folder);
  if (!recordFileKnownReadable) keepUnreadableRecord(folder);
  platform::sys::writeFileAtomically(folder / kRecordFileName, bytes);
}

std::vector<std::string> Library::audioFiles(const kestrelvox::Uuid& id) const { return audioFilesIn(folder(id)); }

std::map<std::string, double> Library::offsets(const kestrelvox::Uuid& id) const { return offsetsIn(folder(id)); }

double Library::recordedSeconds(const kestrelvox::Uuid& id) const { return secondsIn(folder(id)); }

bool Library::discardWithoutAudio(const kestrelvox::Uuid& id) const {
  const fs::path recordingFolder = folder(id);
  if (secondsIn(recordingFolder) > 0) return false;
  std::error_code error;
  fs::remove_all(recordingFolder, error);
  return !error;
}

std::vector<Recording> Library::load(bool recover) const {
  struct Entry {
    fs::path folder;
    kestrelvox::Uuid id;
    std::optional<Recording> recording;  // none: unreadable
  };
  std::vector<Entry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
    if (const auto id = kestrelvox::Uuid::parse(entry.path().filename().string())) {
      entries.push_back({entry.path(), *id, std::nullopt});
    }
  }

  // Reading and decoding is most of the work and independent per record;
  // the repairs below run in listing order on this thread.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  kestrelvox::runConcurrently(entries.size(), workers, [&](std::size_t index, std::stop_token) {
    try {
      entries[index].recording = readRecord(entries[index].folder);
    } catch (const RecordDecodingError&) {
    }
  });

  std::vector<Recording> recordings;
  recordings.reserve(entries.size());
  for (Entry& entry : entries) {
    const fs::path& entryFolder = entry.folder;
    const bool readable = entry.recording.has_value();
    Recording recording = readable ? std::move(*entry.recording) : placeholder(entry.id);

    if (recover) {
      bool changed = false;
      if (recording.state == "recording" || recording.state == "transcribing") {
        recording.state = "interrupted";
        recording.failure = std::string(kInterruptedFailure);
        recording.audioFiles = audioFilesIn(entryFolder);
        recording.offsets = offsetsIn(entryFolder);
        if (recording.duration <= 0) recording.duration = secondsIn(entryFolder);
        changed = true;
      }
      if (recording.textJob && recording.textJob->state == "running") {
        recording.textJob->state = "interrupted";
        recording.textJob->message = std::string(kInterruptedJobMessage);
        changed = true;
      }
      if (changed) {
        // One folder that cannot be written must not hide every other
        // recording: the record is returned recovered all the same.
        try {
          save(recording, readable && folder(recording.id) == entryFolder);
        } catch (const std::exception& error) {
          kestrelvox::AppLogger("Library").error("Cannot save the recovered recording " + recording.id.toString() +
                                                 ": " + error.what());
        }
      }
    }

    if (recording.audioFiles.empty()) recording.audioFiles = audioFilesIn(entryFolder);
    recordings.push_back(std::move(recording));
  }
  std::stable_sort(recordings.begin(), recordings.end(),
                   [](const Recording& a, const Recording& b) { return a.createdAt > b.createdAt; });
  return recordings;
}

std::future<std::vector<Recording>> Library::loadInBackground(bool recover) const {
  std::promise<std::vector<Recording>> promise;
  auto future = promise.get_future();
  std::thread([library = *this, recover, promise = std::move(promise)]() mutable {
    try {
      promise.set_value(library.load(recover));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

}  // namespace talvex
