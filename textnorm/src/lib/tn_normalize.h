#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/lib/span_search.h"

// Written English to spoken form.
namespace textnorm {

// One whole expression; the trimmed text when no tagger reads it.
std::string tn_normalize(std::string_view text);
// The cascade on one span, with the priority of the tagger that read it.
std::optional<SpanResult> tn_parse_span(std::string_view span);
// The written expressions inside a running text.
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span);

}  // namespace textnorm
