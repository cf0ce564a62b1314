#pragma once

#include <string_view>
#include <vector>

namespace platform::lang {

// The sentences of a UTF-8 text in text order, as views into `text`: they
// cover it without gaps, each with the white space that follows it. No
// sentence for the empty text. An invalid byte stays inside its sentence.
std::vector<std::string_view> sentences(std::string_view text);

}  // namespace platform::lang
