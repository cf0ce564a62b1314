#include "talvex/core/text_utilities.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <random>

#include "talvex/core/transcript_identity.h"

namespace talvex {
namespace {

TranscriptSegment segment(double start, double end, std::string text) {
  return TranscriptSegment{.start = start, .end = end, .track = "Microphone", .text = std::move(text)};
}

TEST(RecordingFilter, WhichRecordingsEachFilterIncludes) {
  struct Case {
    const char* name;
    std::string state;
    std::optional<bool> favorite;
    std::optional<std::string> jobState;
    bool favorites, done, recoverable;
  };
  const Case cases[] = {
      {"favourite absent", "done", std::nullopt, std::nullopt, false, true, false},
      {"favourite false", "ready", false, std::nullopt, false, false, false},
      {"favourite", "ready", true, std::nullopt, true, false, false},
      {"transcribing", "transcribing", std::nullopt, std::nullopt, false, false, false},
      {"transcribing, job running", "transcribing", std::nullopt, "running", false, false, false},
      {"transcribing, job interrupted", "transcribing", std::nullopt, "interrupted", false, false, true},
      {"interrupted", "interrupted", std::nullopt, std::nullopt, false, false, true},
      {"done, job interrupted", "done", std::nullopt, "interrupted", false, true, true},
      {"state compared case-sensitively", "Done", std::nullopt, "Interrupted", false, false, false},
  };
  for (const Case& c : cases) {
    Recording recording{.title = "r"};
    recording.state = c.state;
    recording.favorite = c.favorite;
    if (c.jobState) recording.textJob = TextJob{.kind = "translation", .state = *c.jobState};
    EXPECT_TRUE(RecordingFilter::all.includes(recording)) << c.name;
    EXPECT_EQ(RecordingFilter::favorites.includes(recording), c.favorites) << c.name;
    EXPECT_EQ(RecordingFilter::done.includes(recording), c.done) << c.name;
    EXPECT_EQ(RecordingFilter::recoverable.includes(recording), c.recoverable) << c.name;
  }
}

TEST(RecordingFilter, RawValuesInCaseOrder) {
  std::vector<std::string_view> raw;
  for (const RecordingFilter& filter : RecordingFilter::allCases()) {
    raw.push_back(filter.rawValue());
    EXPECT_EQ(RecordingFilter::fromRawValue(filter.rawValue()), filter);
    EXPECT_EQ(filter.id(), filter.rawValue());
  }
  EXPECT_EQ(raw, (std::vector<std::string_view>{"All", "Favorites", "Transcribed", "Recoverable"}));
  for (const char* other : {"all", "Done", "done", "Transcribed ", ""})
    EXPECT_EQ(RecordingFilter::fromRawValue(other), std::nullopt) << other;
}

TEST(LibraryStatistics, EmptyLibraryIsAllZero) {
  const LibraryStatistics statistics({});
  EXPECT_EQ(statistics.total(), 0);
  EXPECT_EQ(statistics.transcribed(), 0);
  EXPECT_EQ(statistics.seconds(), 0);
  EXPECT_EQ(statistics.words(), 0);
  EXPECT_EQ(statistics.summaries(), 0);
}

TEST(LibraryStatistics, TotalsOverRecordings) {
  Recording longerTranscript{.title = "a"};
  longerTranscript.duration = 10;
  longerTranscript.segments = {segment(0, 12.5, "two  \n words"), segment(1, 3, "")};
  longerTranscript.summary = TextArtifact{.text = "s", .sourceDigest = longerTranscript.sourceDigest()};

  Recording untranscribed{.title = "b"};
  untranscribed.duration = 8;

  Recording edited{.title = "c"};
  edited.duration = 4;
  edited.segments = {segment(0, 2, "one")};
  edited.summary = TextArtifact{.text = "s", .sourceDigest = edited.sourceDigest()};
  edited.segments[0].text = "one\xC2\xA0two";  // U+00A0 separates words; the summary is now stale

  const LibraryStatistics statistics({longerTranscript, untranscribed, edited});
  EXPECT_EQ(statistics.total(), 3);
  EXPECT_EQ(statistics.transcribed(), 2);
  EXPECT_DOUBLE_EQ(statistics.seconds(), 12.5 + 8 + 4);
  EXPECT_EQ(statistics.words(), 4);
  EXPECT_EQ(statistics.summaries(), 1);
}

TEST(LibraryStatistics, WordsAreRunsOfCharactersThatAreNotWhiteSpace) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\r\n ", 0},
      {"one", 1},
      {"  leading and trailing  ", 3},
      {"\xE3\x80\x80ideographic\xE3\x80\x80space\xE2\x80\xA8line", 3},  // U+3000, U+2028
      {"caf\xC3\xA9 cr\xC3\xA8me", 2},
      // A blank followed by a combining mark is one white-space character.
      {"word \xCC\x81", 1},
      {"\xF0\x9F\x91\x8B hi", 2},
  };
  for (const Case& c : cases) {
    Recording recording{.title = "r"};
    recording.segments = {segment(0, 1, c.text)};
    EXPECT_EQ(LibraryStatistics({recording}).words(), c.words) << c.text;
  }
}

TEST(SubtitleExporter, BlocksStampsAndLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> segments;
    std::string srt;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one segment", {segment(3661.5, 3662.0, "Hi")}, "1\n01:01:01,500 --> 01:01:02,000\nHi\n"},
      {"negative start, end at zero", {segment(-2, 0, "a")}, "1\n00:00:00,000 --> 00:00:00,001\na\n"},
      {"beyond 100 hours", {segment(359999.9994, 400000, "a")}, "1\n99:59:59,999 --> 100:00:00,000\na\n"},
      {"not finite", {segment(nan, inf, "a")}, "1\n00:00:00,000 --> 00:00:00,001\na\n"},
      {"end just before start + 1 ms", {segment(1, 1.0009, "a")}, "1\n00:00:01,000 --> 00:00:01,001\na\n"},
      {"halves away from zero", {segment(0.0625, 2.5625, "a")}, "1\n00:00:00,063 --> 00:00:02,563\na\n"},
      {"two blocks in array order, text as stored",
       {segment(5, 6, "line one\nline two"), segment(1, 2, "")},
       "1\n00:00:05,000 --> 00:00:06,000\nline one\nline two\n\n2\n00:00:01,000 --> 00:00:02,000\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubtitleExporter::srt(c.segments), c.srt) << c.name;
}

TEST(TextChunks, BreaksAfterWhiteSpaceElseBetweenScalars) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t maxBytes;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"empty", "", 10, {}},
      {"fits", "abc def", 7, {"abc def"}},
      {"blank stays with the earlier piece", "abcd efgh", 6, {"abcd ", "efgh"}},
      {"limit raised to 4", "abcdefghij", 3, {"abcd", "efgh", "ij"}},
      {"negative limit", "abcdef", -1, {"abcd", "ef"}},
      {"only the first character is white space", " abcdefghi", 4, {" abc", "defg", "hi"}},
      {"rest after the break still too long", "a bcd\xF0\x9F\x98\x80", 6, {"a ", "bcd", "\xF0\x9F\x98\x80"}},
      {"last white space wins", "ab cd ef", 7, {"ab cd ", "ef"}},
      {"CR LF is one character, here the first", "\r\nabc", 4, {"\r\nab", "c"}},
      {"CR LF kept together", "ab\r\ncdef", 5, {"ab\r\n", "cdef"}},
      {"blank with combining mark kept together", "ab \xCC\x81" "cd", 5, {"ab \xCC\x81", "cd"}},
      {"no-break space", "ab\xC2\xA0" "cdef", 5, {"ab\xC2\xA0", "cdef"}},
      {"two-byte letters", "\xC3\xA9\xC3\xA9\xC3\xA9", 5, {"\xC3\xA9\xC3\xA9", "\xC3\xA9"}},
      {"three-byte letters",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       4,
       {"\xE6\x97\xA5", "\xE6\x9C\xAC", "\xE8\xAA\x9E"}},
      {"four-byte emoji", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4, {"a", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"invalid byte as U+FFFD", "a\xFF" "b", 4, {"a\xEF\xBF\xBD", "b"}},
      {"truncated sequence as one U+FFFD", "ab\xE6\x97", 100, {"ab\xEF\xBF\xBD"}},
      {"encoded surrogate", "\xED\xA0\x80", 4, {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TextChunks::split(c.text, c.maxBytes), c.pieces) << c.name;
}

bool isValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(TextChunks, PiecesOfRandomTextAreBoundedAndGiveTheTextBack) {
  // Letters of one to four bytes, white space of several kinds, combining
  // marks and an emoji sequence.
  const std::vector<std::string> alphabet = {
      "a",  "Z",        " ",           "\n",           "\r\n",         "\t",
      "\xC3\xA9",       "\xC2\xA0",    "\xCC\x81",     "\xE6\x97\xA5", "\xE3\x80\x80",
      "\xF0\x9F\x98\x80", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xE2\x80\xA8"};
  std::mt19937 random(20250314);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  std::uniform_int_distribution<std::int64_t> limit(-2, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += alphabet[letter(random)];
    const std::int64_t maxBytes = limit(random);
    const auto pieces = TextChunks::split(text, maxBytes);
    std::string joined;
    for (const std::string& piece : pieces) {
      ASSERT_FALSE(piece.empty()) << text;
      ASSERT_LE(piece.size(), static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 4))) << text;
      ASSERT_TRUE(isValidUtf8(piece)) << text;
      joined += piece;
    }
    ASSERT_EQ(joined, text) << maxBytes;
  }
}

}  // namespace
}  // namespace talvex
