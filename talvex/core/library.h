#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "talvex/core/recording.h"

namespace talvex {

// The recordings library: one folder per recording under `root`, named by the
// recording's id (upper-case), holding "recording.json", the audio files and
// an optional "offsets.json" that is only ever read. A plain value holding
// its root and no cache: every operation goes to the file system, on the
// calling thread. Nothing here deletes a recording that has audio.
class Library {
 public:
  static constexpr std::string_view kRecordFileName = "recording.json";
  static constexpr std::string_view kOffsetsFileName = "offsets.json";
  // Where an unreadable record is kept when a save replaces it; further ones
  // are "recording.unreadable-2.json", "-3", ...
  static constexpr std::string_view kUnreadableRecordFileName = "recording.unreadable.json";

  static constexpr std::string_view kPlaceholderTitle = "Recovered recording";
  static constexpr std::string_view kUnreadableFailure =
      "This recording record could not be read. Original files remain in its folder.";
  static constexpr std::string_view kInterruptedFailure =
      "The task was interrupted. You can play the saved audio and transcribe again.";
  static constexpr std::string_view kInterruptedJobMessage =
      "Processing was interrupted. Previous text was preserved; you can try again.";

  // Creates `root` with any missing parents (an existing folder is fine);
  // throws std::filesystem::filesystem_error when that fails.
  explicit Library(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder(const kestrelvox::Uuid& id) const;

  // Writes the record to its folder's "recording.json", replacing the file
  // atomically, and touches nothing else there. An existing record file that
  // cannot be read is first kept under kUnreadableRecordFileName, so a save
  // never destroys what could not be read. Throws RecordEncodingError (a
  // number that is NaN or infinite; nothing is written then, not even the
  // folder) or std::filesystem::filesystem_error.
  void save(const Recording& recording) const;

  // The names of the audio files in the recording's folder (by extension,
  // any letter case: caf, wav, aiff, aif, m4a, mp3, flac, mp4, aac), sorted
  // by code point; empty when the folder cannot be listed.
  std::vector<std::string> audioFiles(const kestrelvox::Uuid& id) const;
  // The folder's "offsets.json" (audio file name -> start in seconds); empty
  // when it is missing, unreadable or not an object of numbers.
  std::map<std::string, double> offsets(const kestrelvox::Uuid& id) const;
  // Seconds of audio in the recording's folder: the frames of each audio file
  // over its rate, added up; files that cannot be read count 0.
  double recordedSeconds(const kestrelvox::Uuid& id) const;
  // Deletes the recording's folder when it holds no second of audio (a
  // capture that failed before its first buffer) and says whether it did;
  // a folder with audio is left whole.
  bool discardWithoutAudio(const kestrelvox::Uuid& id) const;

  // Every recording under the root, newest first (a stable sort: equal
  // creation times keep the listing order). Entries whose name is not a UUID
  // are skipped; a record that cannot be read becomes a placeholder titled
  // kPlaceholderTitle in state "interrupted", created now, and its files stay
  // untouched. With `recover`, records left "recording" or "transcribing"
  // become "interrupted" with their audio list and offsets rebuilt from the
  // folder (their duration too, when none was recorded, from the audio), a
  // "running" text job becomes "interrupted", and such records are saved; a save that fails is logged and the record is still returned. A
  // record without audio files gets those of its folder (not saved). Throws
  // std::filesystem::filesystem_error only when the root cannot be listed.
  std::vector<Recording> load(bool recover) const;

  // load(recover) on a thread of its own. The load runs to its end even when
  // the caller drops the future.
  std::future<std::vector<Recording>> loadInBackground(bool recover) const;

 private:
  void save(const Recording& recording, bool recordFileKnownReadable) const;

  std::filesystem::path root_;
};

}  // namespace talvex
