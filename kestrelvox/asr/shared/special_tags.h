#pragma once

#include <string>
#include <string_view>

namespace kestrelvox {

// `text` without any bracketed special tag of the form "<|...|>" (a "<|", a
// run of characters other than "|", then "|>"; the leftmost tags first, as a
// global replace of the regular expression "<\|[^|]*\|>" would), then with
// spaces and tabs (not line breaks) trimmed at both ends.
std::string removeSpecialTags(std::string_view text);

}  // namespace kestrelvox
