#include "talvex/core/text_utilities.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "talvex/core/transcript_identity.h"

namespace talvex {
namespace {

// The user-perceived characters (extended grapheme clusters) of one UTF-8
// text at a time, with one ICU iterator reused across texts. Without ICU's
// break data every scalar counts as a character.
class CharacterBreaks {
 public:
  CharacterBreaks() {
    UErrorCode status = U_ZERO_ERROR;
    iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) iterator_.reset();
  }
  ~CharacterBreaks() { utext_close(&text_); }
  CharacterBreaks(const CharacterBreaks&) = delete;
  CharacterBreaks& operator=(const CharacterBreaks&) = delete;

  // Iterates the characters of `text` (which must outlive the call) from
  // the last to the first, calling visit(start, end) with byte offsets until
  // it returns true.
  template <typename Visit>
  void backward(std::string_view text, Visit&& visit) {
    if (!select(text)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      auto end = static_cast<int32_t>(text.size());
      while (end > 0) {
        int32_t start = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, start, c);
        if (visit(start, end)) return;
        end = start;
      }
      return;
    }
    int32_t end = iterator_->last();
    for (int32_t start = iterator_->previous(); start != icu::BreakIterator::DONE;
         end = start, start = iterator_->previous()) {
      if (visit(start, end)) return;
    }
  }

  // The same from the first character to the last.
  template <typename Visit>
  void forward(std::string_view text, Visit&& visit) {
    if (!select(text)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      const auto length = static_cast<int32_t>(text.size());
      for (int32_t start = 0; start < length;) {
        int32_t end = start;
        UChar32 c = 0;
        U8_NEXT(bytes, end, length, c);
        if (visit(start, end)) return;
        start = end;
      }
      return;
    }
    int32_t start = iterator_->first();
    for (int32_t end = iterator_->next(); end != icu::BreakIterator::DONE; start = end, end = iterator_->next()) {
      if (visit(start, end)) return;
    }
  }

 private:
  bool select(std::string_view text) {
    if (!iterator_) return false;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) iterator_->setText(&text_, status);
    return U_SUCCESS(status);
  }

  std::unique_ptr<icu::BreakIterator> iterator_;
  UText text_ = UTEXT_INITIALIZER;
};

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A character is white space when its first scalar is: a blank followed by a
// combining mark is one white-space character, "\r\n" is one too.
bool startsWithWhiteSpace(std::string_view text, int32_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t i = offset;
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool containsWhiteSpaceAfterFirstScalar(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t start = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, start, c);
    if (start == 0) return false;
    if (c >= 0 && u_isUWhiteSpace(c)) return true;
    end = start;
  }
  return false;
}

std::int64_t wordCount(std::string_view text, CharacterBreaks& breaks) {
  std::int64_t words = 0;
  bool inWord = false;
  if (isAscii(text)) {
    // Every ASCII character is one byte, and "\r\n" is white space like its
    // two halves.
    for (const char c : text) {
      const bool white = u_isUWhiteSpace(static_cast<unsigned char>(c));
      if (!white && !inWord) ++words;
      inWord = !white;
    }
    return words;
  }
  breaks.forward(text, [&](int32_t start, int32_t) {
    const bool white = startsWithWhiteSpace(text, start);
    if (!white && !inWord) ++words;
    inWord = !white;
    return false;
  });
  return words;
}

void appendPadded(std::string& out, std::int64_t value, int width) {
  char digits[24];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  const auto length = static_cast<int>(result.ptr - digits);
  for (int i = length; i < width; ++i) out += '0';
  out.append(digits, result.ptr);
}

// "HH:MM:SS,mmm", milliseconds rounded half away from zero, at most 100 hours.
void appendStamp(std::string& out, double seconds) {
  constexpr double kLargestSeconds = 360000;
  const double limited = std::min(seconds, kLargestSeconds);
  const std::int64_t ms = limited > 0 ? static_cast<std::int64_t>(std::round(limited * 1000)) : 0;
  const std::int64_t hours = ms / 3600000;
  appendPadded(out, hours, 2);
  out += ':';
  appendPadded(out, ms / 60000 - hours * 60, 2);
  out += ':';
  appendPadded(out, ms / 1000 - (ms / 60000) * 60, 2);
  out += ',';
  appendPadded(out, ms % 1000, 3);
}

}  // namespace

const std::array<RecordingFilter, 4>& RecordingFilter::allCases() {
  static constexpr std::array<RecordingFilter, 4> cases = {all, favorites, done, recoverable};
  return cases;
}

std::optional<RecordingFilter> RecordingFilter::fromRawValue(std::string_view rawValue) {
  for (const RecordingFilter& filter : allCases())
    if (filter.rawValue() == rawValue) return filter;
  return std::nullopt;
}

std::string_view RecordingFilter::rawValue() const {
  switch (kind_) {
    case Kind::all:
      return "All";
    case Kind::favorites:
      return "Favorites";
    case Kind::done:
      return "Transcribed";
    case Kind::recoverable:
      return "Recoverable";
  }
  return "All";
}

// The states are ASCII words, whose only canonically equivalent form is
// themselves, so comparing bytes is comparing texts.
bool RecordingFilter::includes(const Recording& recording) const {
  switch (kind_) {
    case Kind::all:
      return true;
    case Kind::favorites:
      return recording.favorite.value_or(false);
    case Kind::done:
      return recording.state == "done";
    case Kind::recoverable:
      return recording.state == "interrupted" || (recording.textJob && recording.textJob->state == "interrupted");
  }
  return false;
}

LibraryStatistics::LibraryStatistics(const std::vector<Recording>& recordings) {
  CharacterBreaks breaks;
  total_ = static_cast<std::int64_t>(recordings.size());
  for (const Recording& recording : recordings) {
    double latestEnd = 0;
    for (std::size_t i = 0; i < recording.segments.size(); ++i) {
      const double end = recording.segments[i].end;
      if (i == 0 || end > latestEnd) latestEnd = end;
    }
    if (!recording.segments.empty()) ++transcribed_;
    seconds_ += std::max(recording.duration, latestEnd);
    for (const TranscriptSegment& segment : recording.segments) words_ += wordCount(segment.text, breaks);
    if (recording.summary && recording.summary->sourceDigest == TranscriptIdentity::digest(recording.segments))
      ++summaries_;
  }
}

std::string SubtitleExporter::srt(const std::vector<TranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const TranscriptSegment& segment = segments[i];
    const double start = std::isfinite(segment.start) && segment.start >= 0 ? segment.start : 0;
    const double end = std::isfinite(segment.end) && segment.end >= start + 0.001 ? segment.end : start + 0.001;
    if (i > 0) out += '\n';
    appendPadded(out, static_cast<std::int64_t>(i) + 1, 1);
    out += '\n';
    appendStamp(out, start);
    out += " --> ";
    appendStamp(out, end);
    out += '\n';
    out += segment.text;
    out += '\n';
  }
  return out;
}

std::vector<std::string> TextChunks::split(std::string_view text, std::int64_t maxBytes) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  // One scalar never takes more than 4 bytes.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 4));
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

  CharacterBreaks breaks;
  // The end of the piece's last white-space character, unless that is its
  // first character; 0 when there is none to break after.
  const auto breakAfterWhiteSpace = [&breaks](std::string_view piece) {
    std::size_t cut = 0;
    // A white-space character starts with a white-space scalar: without one
    // after the first scalar there is nothing to find, and a long piece of
    // solid text costs no character breaking.
    if (!containsWhiteSpaceAfterFirstScalar(piece)) return cut;
    breaks.backward(piece, [&](int32_t start, int32_t end) {
      if (!startsWithWhiteSpace(piece, start)) return false;
      if (start > 0) cut = static_cast<std::size_t>(end);
      return true;
    });
    return cut;
  };

  std::string current;
  current.reserve(std::min(limit, text.size()) + 4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const std::string_view scalar =
        c < 0 ? kReplacement : text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (current.size() + scalar.size() > limit) {
      const std::size_t cut = breakAfterWhiteSpace(current);
      if (cut > 0) {
        pieces.emplace_back(current, 0, cut);
        current.erase(0, cut);
      }
      if (current.size() + scalar.size() > limit) {
        pieces.push_back(current);
        current.clear();
      }
    }
    current += scalar;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string errorDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace talvex
