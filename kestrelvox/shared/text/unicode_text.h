#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode, through ICU, kept out of the engine's base library so that a
// component that only logs or formats numbers does not link ICU.
namespace kestrelvox {

// Input and output are UTF-8; invalid sequences count as one replacement
// character each.
std::size_t graphemeCount(std::string_view utf8);
std::vector<std::string> graphemeClusters(std::string_view utf8);
std::string normalizeNFC(std::string_view utf8);
// Compatibility composition: full-width letters and ligatures become their
// plain forms.
std::string normalizeNFKC(std::string_view utf8);
// The full Unicode lower-case mapping without a locale's special rules
// ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string lowercased(std::string_view utf8);
// The full Unicode upper-case mapping without a locale's special rules, so
// one character may become several ("ß" becomes "SS").
std::string uppercased(std::string_view utf8);

// The Unicode scalars of `utf8` and back.
std::u32string unicodeScalars(std::string_view utf8);
std::string utf8FromScalars(std::u32string_view scalars);
// The White_Space property: spaces, tabs, line breaks, no-break and
// ideographic spaces, ...
bool isUnicodeWhitespace(char32_t scalar);
// The Alphabetic property: the letters of every script, letter numbers
// (Roman numerals) and the vowel signs of scripts that write them as marks.
bool isAlphabetic(char32_t scalar);
// Whether a character (one grapheme cluster) is a letter (its first scalar
// has the Alphabetic property) or a number (its first scalar has a numeric
// type); false for "".
bool isLetterCharacter(std::string_view character);
bool isNumberCharacter(std::string_view character);

// The runs of characters other than Unicode white space (White_Space) of
// `utf8`, in order: the words of a text split at any spacing or line break.
std::vector<std::string> unicodeWords(std::string_view utf8);

// `utf8` without Unicode white space (the White_Space property: spaces, tabs,
// line breaks, no-break and ideographic spaces, ...) at either end. An
// invalid sequence is not white space.
std::string_view trimUnicodeWhitespace(std::string_view utf8);
// A space separator (general category Zs: space, no-break space, ideographic
// space, ...) or the tab; line breaks are neither.
bool isSpaceOrTab(char32_t scalar);
// `utf8` without spaces and tabs (isSpaceOrTab) at either end.
std::string_view trimSpacesAndTabs(std::string_view utf8);

// Whether two texts are the same text as the user sees it: canonically
// equivalent sequences (a precomposed accented letter and the letter with its
// combining accent) are equal; case matters.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The length of `utf8` in UTF-16 code units (what a string's length counts
// on platforms whose strings are UTF-16).
std::size_t utf16Length(std::string_view utf8);

}  // namespace kestrelvox
