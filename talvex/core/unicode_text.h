#pragma once

#include <string>
#include <string_view>

// Small Unicode helpers of the application core (ICU underneath).
namespace talvex::unicodetext {

// `text` without the white space (Unicode White_Space, line breaks included)
// at both ends. An invalid UTF-8 byte is not white space and stops the trim.
std::string_view trimmingWhiteSpace(std::string_view text);

// Whether two texts are the same text, comparing as the user sees them:
// canonically equivalent sequences (a precomposed accented letter and the
// letter with its combining accent) are equal; case matters.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace talvex::unicodetext
