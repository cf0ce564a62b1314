#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvex/core/recording.h"
#include "talvex/core/transcript_segment.h"

// Utilities over recordings and texts that keep no state of their own.
namespace talvex {

// Which recordings a list of the library shows. A closed enumeration: its
// values are the static constants, in the order of allCases().
class RecordingFilter {
 public:
  enum class Kind : int { all, favorites, done, recoverable };

  constexpr explicit RecordingFilter(Kind kind = Kind::all) : kind_(kind) {}

  static const RecordingFilter all, favorites, done, recoverable;
  static const std::array<RecordingFilter, 4>& allCases();
  // Exactly one of "All", "Favorites", "Transcribed", "Recoverable";
  // nothing otherwise.
  static std::optional<RecordingFilter> fromRawValue(std::string_view rawValue);

  constexpr Kind kind() const { return kind_; }
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }

  // all: every recording; favorites: marked as favourite; done: state
  // "done"; recoverable: state "interrupted", or a text job that was
  // interrupted.
  bool includes(const Recording& recording) const;

  constexpr auto operator<=>(const RecordingFilter&) const = default;

 private:
  Kind kind_;
};

inline constexpr RecordingFilter RecordingFilter::all{Kind::all};
inline constexpr RecordingFilter RecordingFilter::favorites{Kind::favorites};
inline constexpr RecordingFilter RecordingFilter::done{Kind::done};
inline constexpr RecordingFilter RecordingFilter::recoverable{Kind::recoverable};

// Totals over a set of recordings.
class LibraryStatistics {
 public:
  explicit LibraryStatistics(const std::vector<Recording>& recordings);

  // Number of recordings.
  std::int64_t total() const { return total_; }
  // Recordings with at least one segment.
  std::int64_t transcribed() const { return transcribed_; }
  // Sum of the larger of each recording's duration and its latest segment
  // end.
  double seconds() const { return seconds_; }
  // Words of all segment texts: maximal runs of characters (grapheme
  // clusters) that are not white space.
  std::int64_t words() const { return words_; }
  // Recordings whose summary was made from their current segments.
  std::int64_t summaries() const { return summaries_; }

 private:
  std::int64_t total_ = 0;
  std::int64_t transcribed_ = 0;
  double seconds_ = 0;
  std::int64_t words_ = 0;
  std::int64_t summaries_ = 0;
};

// Transcript segments as SubRip subtitles.
namespace SubtitleExporter {

// One block per segment in the given order: its number from 1, the line
// "HH:MM:SS,mmm --> HH:MM:SS,mmm" and the text as stored, each line ending in
// a line feed; blocks are separated by one empty line. A start that is
// negative or not finite counts as 0; an end that is not finite or less than
// 1 ms after the start is the start plus 1 ms; times stop at 100 hours.
// No segment gives the empty text.
std::string srt(const std::vector<TranscriptSegment>& segments);

}  // namespace SubtitleExporter

// Long texts cut into pieces for services that take a limited size.
namespace TextChunks {

// Cuts `text` into non-empty pieces of at most `maxBytes` UTF-8 bytes (a
// limit below 4 counts as 4), breaking after the last white-space character
// of a piece that is not its first character, else between two Unicode
// scalars. Pieces are not trimmed: together they give the text back. An
// invalid UTF-8 sequence counts as one scalar and comes out as U+FFFD, so
// every piece is valid UTF-8.
std::vector<std::string> split(std::string_view text, std::int64_t maxBytes);

}  // namespace TextChunks

// What the user reads of a caught error: the what() of a std::exception,
// "Unknown error" for anything else.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace talvex

template <>
struct std::hash<talvex::RecordingFilter> {
  std::size_t operator()(const talvex::RecordingFilter& filter) const noexcept {
    return std::hash<int>()(static_cast<int>(filter.kind()));
  }
};
