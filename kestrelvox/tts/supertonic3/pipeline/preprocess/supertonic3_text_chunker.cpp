#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_text_chunker.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::Supertonic3TextChunker {

namespace {

using Output = std::vector<std::string>;

// Abbreviations whose full stop does not end a sentence; case-sensitive.
constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.", "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.",  "St.",  "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// A fixed pattern, compiled once; null when it cannot be built (the callers
// then keep the text whole).
const icu::RegexPattern* compile(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* compiled = icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parseError, status);
  if (U_FAILURE(status)) {
    delete compiled;
    return nullptr;
  }
  return compiled;
}

const icu::RegexPattern* paragraphSeparator() {
  static const icu::RegexPattern* const pattern = compile(u"\\n\\s*\\n");
  return pattern;
}

const icu::RegexPattern* sentenceEnd() {
  static const icu::RegexPattern* const pattern = compile(u"([.!?])\\s+");
  return pattern;
}

icu::UnicodeString unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8(const icu::UnicodeString& text, int32_t start, int32_t end) {
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::size_t length(std::string_view text) { return graphemeCount(text); }

bool longer(std::string_view text, int maxLen) { return static_cast<std::int64_t>(length(text)) > maxLen; }

// `text` cut at the matches of `pattern`, left to right. For each match,
// `pieceEnd(text, matcher, position)` gives where the piece that began at
// `position` ends (the match's start drops the separator, its end keeps
// it), or nothing to pass the match over; the next piece begins after the
// match. The rest after the last cut is the last piece. The whole text is
// one piece when nothing was cut or the pattern cannot run.
template <typename PieceEnd>
Output splitAt(const icu::RegexPattern* pattern, std::string_view text, PieceEnd pieceEnd) {
  if (pattern == nullptr) return {std::string(text)};
  const icu::UnicodeString unicodeText = unicode(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(unicodeText, status));
  if (U_FAILURE(status)) return {std::string(text)};
  Output pieces;
  int32_t position = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const std::optional<int32_t> end = pieceEnd(unicodeText, *matcher, position);
    if (!end) continue;
    pieces.push_back(utf8(unicodeText, position, *end));
    position = matcher->end(status);
  }
  if (position < unicodeText.length()) pieces.push_back(utf8(unicodeText, position, unicodeText.length()));
  if (pieces.empty()) return {std::string(text)};
  return pieces;
}

Output splitParagraphs(std::string_view text) {
  return splitAt(paragraphSeparator(), text, [](const icu::UnicodeString&, icu::RegexMatcher& match, int32_t) {
    UErrorCode status = U_ZERO_ERROR;
    return std::optional<int32_t>(match.start(status));
  });
}

Output splitSentences(std::string_view text) {
  return splitAt(sentenceEnd(), text, [](const icu::UnicodeString& whole, icu::RegexMatcher& match, int32_t position) {
    UErrorCode status = U_ZERO_ERROR;
    // What the sentence would end with: its text without surrounding spaces
    // and tabs, then the mark.
    std::string probe(trimSpacesAndTabs(utf8(whole, position, match.start(status))));
    probe += utf8(whole, match.start(1, status), match.end(1, status));
    for (const std::string_view abbreviation : abbreviations) {
      if (probe.ends_with(abbreviation)) return std::optional<int32_t>();
    }
    return std::optional<int32_t>(match.end(status));
  });
}

void appendIfNotBlank(const std::string& current, Output& output) {
  if (!trimUnicodeWhitespace(current).empty()) output.push_back(current);
}

// Joins pieces up to maxLen characters with `separator`.
class Packer {
 public:
  Packer(int maxLen, std::string_view separator, Output& output)
      : maxLen_(maxLen), separator_(separator), output_(output) {}

  void add(const std::string& piece) {
    if (!current_.empty() && static_cast<std::int64_t>(length(current_) + length(piece) + separatorLength()) >
                                 maxLen_) {
      output_.push_back(current_);
      current_ = piece;
    } else if (current_.empty()) {
      current_ = piece;
    } else {
      current_ += separator_;
      current_ += piece;
    }
  }

  // Ends the current chunk before a piece that goes its own way.
  void flush() {
    appendIfNotBlank(current_, output_);
    current_.clear();
  }

 private:
  std::size_t separatorLength() const { return separator_.size(); }

  int maxLen_;
  std::string_view separator_;
  Output& output_;
  std::string current_;
};

void packWords(std::string_view text, int maxLen, Output& output) {
  Packer packer(maxLen, " ", output);
  for (const std::string& word : unicodeWords(text)) packer.add(word);
  packer.flush();
}

void packCommas(std::string_view text, int maxLen, Output& output) {
  Packer packer(maxLen, ", ", output);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string part(trimUnicodeWhitespace(text.substr(start, end - start)));
    start = end + 1;
    if (part.empty()) continue;
    if (longer(part, maxLen)) {
      packer.flush();
      packWords(part, maxLen, output);
    } else {
      packer.add(part);
    }
  }
  packer.flush();
}

void packSentences(std::string_view text, int maxLen, Output& output) {
  Packer packer(maxLen, " ", output);
  for (const std::string& raw : splitSentences(text)) {
    const std::string sentence(trimUnicodeWhitespace(raw));
    if (sentence.empty()) continue;
    if (longer(sentence, maxLen)) {
      packer.flush();
      packCommas(sentence, maxLen, output);
    } else {
      packer.add(sentence);
    }
  }
  packer.flush();
}

}  // namespace

std::vector<std::string> chunk(std::string_view text, int maxLen) {
  const std::string whole(trimUnicodeWhitespace(text));
  Output output;
  if (whole.empty()) return output;
  for (const std::string& raw : splitParagraphs(whole)) {
    const std::string paragraph(trimUnicodeWhitespace(raw));
    if (paragraph.empty()) continue;
    if (longer(paragraph, maxLen)) {
      packSentences(paragraph, maxLen, output);
    } else {
      output.push_back(paragraph);
    }
  }
  return output;
}

}  // namespace kestrelvox::Supertonic3TextChunker
