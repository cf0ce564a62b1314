#pragma once

// The elements of the markup subset over UTF-16 text, for the parser and the
// processor of this folder.

#include <unicode/unistr.h>

#include <cstdint>
#include <vector>

#include "kestrelvox/tts/ssml/ssml_types.h"

namespace kestrelvox::ssml_elements {

struct Element {
  SSMLParsedTag::TagType type;
  int32_t begin = 0;  // UTF-16 offsets of the whole element
  int32_t end = 0;
  int32_t contentBegin = 0;  // UTF-16 offsets of the content
  int32_t contentEnd = 0;
};

// Every element of the subset in `text` with its required attribute,
// ascending by position. Elements never overlap.
std::vector<Element> find(const icu::UnicodeString& text);

}  // namespace kestrelvox::ssml_elements
