#pragma once

#include <string_view>
#include <vector>

#include "kestrelvox/tts/ssml/ssml_types.h"

// Finds the `phoneme`, `sub` and `say-as` elements of synthesis text: an
// opening tag with at least one attribute, content without markup and the
// closing tag, names in any letter case. Everything else is not an element
// of the subset. Linear in the text's length.
namespace kestrelvox::SSMLTagParser {

// The elements with their required attribute ("ph", "alias",
// "interpret-as"), ordered from the last in the text to the first.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace kestrelvox::SSMLTagParser
