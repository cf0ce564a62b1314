#include "kestrelvox/shared/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

// Making a character break iterator costs far more than running one, so
// each thread keeps one.
icu::BreakIterator* characterBreaks() {
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

// Calls `onCluster(start, end)` with the byte range of each grapheme cluster
// of well-formed UTF-8 text, read in place. False when no iterator could be
// set up.
template <typename OnCluster>
bool forEachCluster(std::string_view utf8, OnCluster onCluster) {
  icu::BreakIterator* it = characterBreaks();
  if (it == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return false;
  it->setText(text, status);
  if (U_FAILURE(status)) {
    utext_close(text);
    return false;
  }
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    onCluster(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
  }
  // The iterator keeps its own shallow copy of the text; give it an empty
  // one so that nothing points at the caller's bytes.
  it->setText(icu::UnicodeString());
  utext_close(text);
  return true;
}

}  // namespace

std::vector<std::string> graphemeClusters(std::string_view utf8) {
  std::vector<std::string> clusters;
  if (utf8.empty()) return clusters;
  if (isValidUtf8(utf8)) {
    clusters.reserve(utf8.size() / 2 + 1);
    if (forEachCluster(utf8, [&](std::size_t start, std::size_t end) {
          clusters.emplace_back(utf8.substr(start, end - start));
        })) {
      return clusters;
    }
    clusters.clear();
  }
  // Invalid sequences become replacement characters first.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string converted;
  text.toUTF8String(converted);
  if (!forEachCluster(converted, [&](std::size_t start, std::size_t end) {
        clusters.emplace_back(std::string_view(converted).substr(start, end - start));
      })) {
    return {converted};
  }
  return clusters;
}

std::size_t graphemeCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  std::size_t count = 0;
  const auto counter = [&](std::size_t, std::size_t) { ++count; };
  if (isValidUtf8(utf8) && forEachCluster(utf8, counter)) return count;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string converted;
  text.toUTF8String(converted);
  count = 0;
  if (forEachCluster(converted, counter)) return count;
  return static_cast<std::size_t>(text.countChar32());
}

namespace {

std::string normalized(std::string_view utf8, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  const icu::UnicodeString result = normalizer->normalize(text, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::string normalizeNFC(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFCInstance); }

std::string normalizeNFKC(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFKCInstance); }

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::u32string unicodeScalars(std::string_view utf8) {
  std::u32string scalars;
  scalars.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    scalars.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return scalars;
}

std::string utf8FromScalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (const char32_t scalar : scalars) {
    std::uint8_t buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(scalar), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
  }
  return out;
}

bool isUnicodeWhitespace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

bool isAlphabetic(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0;
}

namespace {
std::optional<UChar32> firstScalar(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  UChar32 scalar = 0;
  int32_t offset = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), offset, static_cast<int32_t>(utf8.size()), scalar);
  return scalar < 0 ? 0xFFFD : scalar;
}
}  // namespace

bool isLetterCharacter(std::string_view character) {
  const auto scalar = firstScalar(character);
  return scalar && u_hasBinaryProperty(*scalar, UCHAR_ALPHABETIC) != 0;
}

bool isNumberCharacter(std::string_view character) {
  const auto scalar = firstScalar(character);
  return scalar && u_getIntPropertyValue(*scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::vector<std::string> unicodeWords(std::string_view utf8) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      words.emplace_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.emplace_back(utf8.substr(static_cast<std::size_t>(start)));
  return words;
}

std::string uppercased(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

// `utf8` without the scalars `strip` accepts at either end. An invalid
// sequence is never stripped.
template <typename Strip>
std::string_view trimScalars(std::string_view utf8, Strip strip) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !strip(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !strip(c)) break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view trimUnicodeWhitespace(std::string_view utf8) {
  return trimScalars(utf8, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

bool isSpaceOrTab(char32_t scalar) {
  return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

std::string_view trimSpacesAndTabs(std::string_view utf8) {
  return trimScalars(utf8, [](UChar32 c) { return isSpaceOrTab(static_cast<char32_t>(c)); });
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Texts that differ only in ASCII bytes cannot be equivalent: no sequence
  // of ASCII characters has another canonical form.
  const auto ascii = [](std::string_view s) {
    for (const char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  if (ascii(a) && ascii(b)) return false;
  return normalizeNFC(a) == normalizeNFC(b);
}

std::size_t utf16Length(std::string_view utf8) {
  return static_cast<std::size_t>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))).length());
}

}  // namespace kestrelvox
