#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/lib/span_search.h"

// Spoken English to written form.
namespace textnorm {

// One whole expression through the expression cascade; the trimmed text when
// no tagger reads it.
std::string normalize_inner(std::string_view text);

// The sentence cascade on one span of `words` words.
std::optional<SpanResult> itn_parse_span(std::string_view span, std::size_t words, bool aviation,
                                         bool protectSecond);

// The spoken expressions inside a running text.
std::string normalize_sentence_inner(std::string_view text, std::size_t max_span_tokens, bool aviation,
                                     bool protect_second);

}  // namespace textnorm
