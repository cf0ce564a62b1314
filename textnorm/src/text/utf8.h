#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The library's own small UTF-8 and Unicode helpers. Every text the library
// handles is UTF-8; a helper never reads past the view it is given, and an
// invalid sequence reads as one replacement character per byte.
namespace textnorm::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut at the end.
bool isValidUtf8(std::string_view bytes);

// The code point starting at `pos` and the position after it. An invalid
// sequence yields U+FFFD and advances one byte.
char32_t decodeAt(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t codePoint);
// `bytes` with each byte of an invalid sequence read as U+FFFD.
std::string replaceInvalidUtf8(std::string_view bytes);

// Unicode properties.
bool isWhiteSpace(char32_t codePoint);
bool isUppercase(char32_t codePoint);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);
// The pieces of `text` between runs of White_Space characters; no empty piece.
std::vector<std::string_view> splitWhiteSpace(std::string_view text);
bool containsWhiteSpace(std::string_view text);

// The full lower-case mapping in the root locale ("İ" becomes "i̇", the
// Kelvin sign "k"): byte lengths may change.
std::string toLower(std::string_view text);
// The full upper-case mapping in the root locale ("ß" becomes "SS").
std::string toUpper(std::string_view text);

// A lower-case copy made one character at a time, with the position in the
// typed text of the character each lower-case byte came from, so that a
// position found in the copy cuts the typed text on a character boundary.
struct LoweredText {
  std::string lower;
  // origin[i] is the byte offset in the typed text of the character that
  // produced lower[i]; origin[lower.size()] is the typed text's length.
  std::vector<std::size_t> origin;
  // The typed-text position of lower-case position `pos`, on a boundary.
  std::size_t typedPosition(std::size_t pos) const;
};
LoweredText lowerWithOrigins(std::string_view text);

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
inline bool endsWith(std::string_view text, std::string_view suffix) {
  // The last bytes first: most texts fail there.
  return text.size() >= suffix.size() && (suffix.empty() || text.back() == suffix.back()) &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `text` without every leading (trailing) repetition of `affix`; the view
// only moves, so a long run of repetitions costs one pass.
std::string_view stripLeadingRepeats(std::string_view text, std::string_view affix);
std::string_view stripTrailingRepeats(std::string_view text, std::string_view affix);

// ASCII classes (the C library's are locale-dependent).
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isAsciiLetter(char c) { return isAsciiUpper(c) || isAsciiLower(c); }
inline bool isAsciiAlnum(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }
// The 32 printable ASCII characters that are neither letters, digits nor space.
inline bool isAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
inline char asciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiUppercased(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without White_Space characters at its end.
std::string_view trimEnd(std::string_view text);
// The pieces between the occurrences of `separator` (empty pieces kept).
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator);
// `text` without any `c`.
std::string without(std::string_view text, char c);

// The pieces one after another.
std::string concat(std::initializer_list<std::string_view> pieces);

// Words joined with single spaces.
std::string joinWords(const std::vector<std::string_view>& words, std::size_t from = 0,
                      std::size_t to = static_cast<std::size_t>(-1));

}  // namespace textnorm::text
