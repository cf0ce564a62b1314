#include "talvex/core/library.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/sys/files.h"
#include "talvex/core/recording_history.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using kestrelvox::Uuid;
using test_support::TemporaryDirectory;

Date at(double secondsSince2001) { return kestrelvox::dateFromReferenceSeconds(secondsSince2001); }

// Writes a record the way the library does; returns it.
Recording stored(const Library& library, Recording recording) {
  library.save(recording);
  return recording;
}

const Recording* findById(const std::vector<Recording>& recordings, const Uuid& id) {
  for (const auto& recording : recordings) {
    if (recording.id == id) return &recording;
  }
  return nullptr;
}

class LibraryTest : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  Library library{directory.path() / "Talvex" / "Recordings"};
};

TEST_F(LibraryTest, RootIsCreatedAndFoldersAreNamedByUpperCaseId) {
  EXPECT_TRUE(fs::is_directory(library.root()));
  const auto id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(library.folder(id), library.root() / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_NO_THROW(Library{library.root()}) << "an existing folder is accepted";
  test_support::writeTextFile(directory.path() / "file", "x");
  EXPECT_THROW(Library{directory.path() / "file" / "below"}, fs::filesystem_error);
}

TEST_F(LibraryTest, LoadsOnlyUuidNamedEntriesNewestFirst) {
  const auto older = stored(library, Recording{.title = "older", .createdAt = at(700000000), .state = "done"});
  const auto newer = stored(library, Recording{.title = "newer", .createdAt = at(800000000), .state = "done"});
  test_support::writeTextFile(library.root() / ".DS_Store", "hidden");
  fs::create_directories(library.root() / "Notes");
  test_support::writeTextFile(library.root() / "Notes" / "recording.json", encodeRecording(Recording{.title = "not a recording"}));

  const auto loaded = library.load(false);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], newer);
  EXPECT_EQ(loaded[1], older);
}

TEST_F(LibraryTest, UnreadableRecordsLoadAsPlaceholdersAndStayOnDisk) {
  stored(library, Recording{.title = "today", .createdAt = at(790000000), .state = "done"});
  const std::string partial = R"({"id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "title": "x", "createdAt": 1,
    "state": "done", "audioFiles": [], "offsets": {}, "segments": []})";
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& entry)> make;  // returns the file to watch, if any
  };
  const Case cases[] = {
      {"missing file",
       [](const fs::path& entry) {
         fs::create_directories(entry);
         return fs::path();
       }},
      {"empty file",
       [](const fs::path& entry) {
         test_support::writeTextFile(entry / "recording.json", "");
         return entry / "recording.json";
       }},
      {"no duration",
       [&](const fs::path& entry) {
         test_support::writeTextFile(entry / "recording.json", partial);
         return entry / "recording.json";
       }},
      {"a file named like a UUID",
       [](const fs::path& entry) {
         test_support::writeTextFile(entry, "{}");
         return entry;
       }},
  };
  for (const Case& c : cases) {
    const Uuid id = Uuid::random();
    const fs::path entry = library.root() / id.toString();
    const fs::path watched = c.make(entry);
    const std::string before = watched.empty() ? "" : platform::sys::readFile(watched);

    const auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
    const auto loaded = library.load(true);
    ASSERT_EQ(loaded.size(), 2u) << c.name;
    const Recording& placeholder = loaded[0];  // created now: newest
    EXPECT_EQ(placeholder.id, id) << c.name;
    EXPECT_EQ(placeholder.title, "Recovered recording") << c.name;
    EXPECT_EQ(placeholder.state, "interrupted") << c.name;
    EXPECT_EQ(placeholder.failure, "This recording record could not be read. Original files remain in its folder.");
    EXPECT_GE(placeholder.createdAt, start) << c.name;
    EXPECT_EQ(loaded[1].title, "today");
    if (!watched.empty()) {
      EXPECT_EQ(platform::sys::readFile(watched), before) << c.name << ": the file is left as it was";
    }
    EXPECT_FALSE(fs::exists(entry / "recording.unreadable.json")) << c.name;
    fs::remove_all(entry);
  }
}

TEST_F(LibraryTest, RecoveryInterruptsUnfinishedWork) {
  const auto transcribing = stored(library, Recording{.title = "t",
                                                      .createdAt = at(790000000),
                                                      .state = "transcribing",
                                                      .audioFiles = {"old.caf"},
                                                      .offsets = {{"old.caf", 9}}});
  const fs::path folder = library.folder(transcribing.id);
  // 1.5 s of audio; an unreadable file adds nothing.
  test_support::audio::writeAudioFile(folder / "microphone.caf", {test_support::audio::silence(24000)}, 16000,
                                      test_support::audio::FileKind::caf16);
  test_support::writeTextFile(folder / "system.caf", "");
  test_support::writeTextFile(folder / "offsets.json", R"({"microphone.caf": 0, "system.caf": 1.5})");
  const auto recordingWithoutOffsets =
      stored(library, Recording{.title = "r", .createdAt = at(780000000), .offsets = {{"a.caf", 1}}});
  auto running = Recording{.title = "d", .createdAt = at(770000000), .state = "done", .audioFiles = {"m.caf"}};
  running.textJob = TextJob{.kind = "translation", .state = "running"};
  running = stored(library, running);

  const std::string transcribingFile = platform::sys::readFile(folder / "recording.json");
  const auto untouched = library.load(false);
  EXPECT_EQ(*findById(untouched, transcribing.id), transcribing);
  EXPECT_EQ(platform::sys::readFile(folder / "recording.json"), transcribingFile) << "without recovery nothing is saved";

  const auto loaded = library.load(true);
  const Recording& interrupted = *findById(loaded, transcribing.id);
  EXPECT_EQ(interrupted.state, "interrupted");
  EXPECT_EQ(interrupted.failure, "The task was interrupted. You can play the saved audio and transcribe again.");
  EXPECT_EQ(interrupted.audioFiles, (std::vector<std::string>{"microphone.caf", "system.caf"}));
  EXPECT_EQ(interrupted.offsets, (std::map<std::string, double>{{"microphone.caf", 0}, {"system.caf", 1.5}}));
  EXPECT_DOUBLE_EQ(interrupted.duration, 1.5) << "the length of a recording cut off comes from its audio";
  EXPECT_EQ(decodeRecording(platform::sys::readFile(folder / "recording.json")), interrupted) << "the recovered record is saved";

  const Recording& noOffsets = *findById(loaded, recordingWithoutOffsets.id);
  EXPECT_EQ(noOffsets.state, "interrupted");
  EXPECT_TRUE(noOffsets.offsets.empty());

  const Recording& job = *findById(loaded, running.id);
  EXPECT_EQ(job.state, "done");
  EXPECT_EQ(job.textJob, (TextJob{"translation", "interrupted",
                                  "Processing was interrupted. Previous text was preserved; you can try again."}));
  EXPECT_EQ(decodeRecording(platform::sys::readFile(library.folder(running.id) / "recording.json")), job);
}

TEST_F(LibraryTest, AFailedRecoverySaveKeepsTheRecordAndTheLoadGoesOn) {
  // The record's own folder cannot be made: a file already has its name.
  const Uuid unwritable = Uuid::random();
  test_support::writeTextFile(library.root() / unwritable.toString(), "not a folder");
  const Recording transcribing{.id = unwritable, .title = "t", .createdAt = at(790000000), .state = "transcribing"};
  test_support::writeTextFile(library.root() / Uuid::random().toString() / "recording.json", encodeRecording(transcribing));
  const auto other = stored(library, Recording{.title = "other", .createdAt = at(700000000), .state = "done"});

  ::testing::internal::CaptureStderr();
  const auto loaded = library.load(true);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(loaded.size(), 3u);  // the recovered record, the placeholder for the file, the other one
  const auto recovered = std::find_if(loaded.begin(), loaded.end(), [](const Recording& r) { return r.title == "t"; });
  ASSERT_NE(recovered, loaded.end());
  EXPECT_EQ(recovered->state, "interrupted");
  EXPECT_EQ(loaded.back(), other);
  EXPECT_NE(log.find("Cannot save the recovered recording " + unwritable.toString()), std::string::npos) << log;
}

TEST_F(LibraryTest, ASaveNeverDestroysAnUnreadableRecord) {
  const Uuid id = Uuid::random();
  const fs::path folder = library.folder(id);
  const std::string original = R"({"id": ")" + id.toString() + R"(", "title": "cut off by a crash", "segm)";
  test_support::writeTextFile(folder / "recording.json", original);
  test_support::writeTextFile(folder / "recording.unreadable.json", "kept earlier");

  const auto loaded = library.load(true);
  ASSERT_EQ(loaded.size(), 1u);
  library.save(loaded[0]);  // the placeholder
  EXPECT_EQ(decodeRecording(platform::sys::readFile(folder / "recording.json")), loaded[0]);
  EXPECT_EQ(platform::sys::readFile(folder / "recording.unreadable.json"), "kept earlier");
  EXPECT_EQ(platform::sys::readFile(folder / "recording.unreadable-2.json"), original);

  library.save(loaded[0]);  // over a readable record: nothing more is kept
  EXPECT_FALSE(fs::exists(folder / "recording.unreadable-3.json"));
}

TEST_F(LibraryTest, MissingAudioListIsFilledFromTheFolderButNotSaved) {
  const auto recording = stored(library, Recording{.title = "a", .state = "done"});
  const fs::path folder = library.folder(recording.id);
  test_support::writeTextFile(folder / "microphone.caf", "");
  const auto loaded = library.load(true);
  EXPECT_EQ(loaded.at(0).audioFiles, std::vector<std::string>{"microphone.caf"});
  EXPECT_TRUE(decodeRecording(platform::sys::readFile(folder / "recording.json")).audioFiles.empty());
}

TEST_F(LibraryTest, AudioFilesAndOffsetsOfAFolder) {
  const Uuid id = Uuid::random();
  const fs::path folder = library.folder(id);
  for (const char* name : {"b.WAV", "a.m4a", "notes.txt", "clip.Flac", ".aac", "offsets.json"})
    test_support::writeTextFile(folder / name, "");
  fs::create_directories(folder / "takes.mp3");  // a folder counts too
  EXPECT_EQ(library.audioFiles(id), (std::vector<std::string>{"a.m4a", "b.WAV", "clip.Flac", "takes.mp3"}));
  EXPECT_TRUE(library.audioFiles(Uuid::random()).empty());

  struct Case {
    const char* text;
    std::map<std::string, double> offsets;
  };
  const Case cases[] = {
      {R"({"a.m4a": 0.5, "b.WAV": 2})", {{"a.m4a", 0.5}, {"b.WAV", 2}}},
      {R"({"a.m4a": "0.5"})", {}},
      {R"([0.5])", {}},
      {"{", {}},
  };
  for (const Case& c : cases) {
    test_support::writeTextFile(folder / "offsets.json", c.text);
    EXPECT_EQ(library.offsets(id), c.offsets) << c.text;
  }
  EXPECT_TRUE(library.offsets(Uuid::random()).empty());
}

TEST_F(LibraryTest, ANonFiniteNumberFailsTheSaveAndWritesNothing) {
  auto recording = stored(library, Recording{.title = "kept", .duration = 3});
  const fs::path file = library.folder(recording.id) / "recording.json";
  const std::string before = platform::sys::readFile(file);
  recording.duration = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(library.save(recording), RecordEncodingError);
  EXPECT_EQ(platform::sys::readFile(file), before);

  const Recording fresh{.title = "new", .duration = std::numeric_limits<double>::infinity()};
  EXPECT_THROW(library.save(fresh), RecordEncodingError);
  EXPECT_FALSE(fs::exists(library.folder(fresh.id))) << "no empty folder that would load as a placeholder";
}

TEST_F(LibraryTest, BackgroundLoadFinishesWithoutItsCaller) {
  const auto recording = stored(library, Recording{.title = "t", .state = "transcribing"});
  EXPECT_EQ(library.loadInBackground(false).get().at(0), recording);

  library.loadInBackground(true);  // the future is dropped at once
  const fs::path file = library.folder(recording.id) / "recording.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decodeRecording(platform::sys::readFile(file)).state != "interrupted" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(decodeRecording(platform::sys::readFile(file)).state, "interrupted");

  TemporaryDirectory other;
  const Library removed{other.path() / "gone"};
  fs::remove_all(removed.root());
  EXPECT_THROW(removed.loadInBackground(true).get(), fs::filesystem_error);
}

TEST_F(LibraryTest, ReadersAndAKilledSaverSeeOneWholeRecord) {
  // A child saves two versions of one record in turn until it is killed;
  // meanwhile, and after the kill, the file holds exactly one of them.
  Recording small{.title = "small", .state = "done"};
  Recording large = small;
  large.title = "large";
  for (int i = 0; i < 4000; ++i) {
    large.segments.push_back(TranscriptSegment{.start = i * 1.0, .end = i + 0.5, .track = "T", .text = "words"});
  }
  const std::string smallText = encodeRecording(small);
  const std::string largeText = encodeRecording(large);
  library.save(small);
  const fs::path file = library.folder(small.id) / "recording.json";

  for (const int runMs : {20, 45, 70}) {
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 0;; ++i) library.save(i % 2 == 0 ? large : small);
    }
    int reads = 0, torn = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(runMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = platform::sys::readFile(file);
      ++reads;
      if (text != smallText && text != largeText) ++torn;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string last = platform::sys::readFile(file);
    EXPECT_TRUE(last == smallText || last == largeText) << "killed after " << runMs << " ms";
  }
}

TEST(RecordingHistory, Upsert) {
  const auto record = [](const char* title, double created) {
    return Recording{.title = title, .createdAt = at(created)};
  };
  const auto titles = [](const std::vector<Recording>& history) {
    std::string text;
    for (const auto& r : history) text += r.title;
    return text;
  };

  std::vector<Recording> history;
  RecordingHistory::upsert(record("a", 5), history);
  EXPECT_EQ(titles(history), "a");

  history = {record("a", 3), record("b", 9), record("c", 1)};  // out of order
  Recording changed = history[1];
  changed.title = "B";
  RecordingHistory::upsert(changed, history);
  EXPECT_EQ(titles(history), "aBc") << "same creation time: replaced in place";
  changed.createdAt = at(0.5);
  RecordingHistory::upsert(changed, history);
  EXPECT_EQ(titles(history), "acB") << "a changed creation time moves it to its ordered place";

  history = {record("a", 9), record("b", 5), record("c", 1)};
  RecordingHistory::upsert(record("d", 0), history);
  EXPECT_EQ(titles(history), "abcd") << "older than every entry: appended";
  RecordingHistory::upsert(record("e", 5), history);
  EXPECT_EQ(titles(history), "abecd") << "after the entries of the same time";
  Recording moved = history[0];
  moved.createdAt = at(1);
  RecordingHistory::upsert(moved, history);
  EXPECT_EQ(titles(history), "becad");
}

}  // namespace
}  // namespace talvex
