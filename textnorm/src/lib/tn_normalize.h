#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/lib/span_search.h"

// Written English to spoken form.
namespace textnorm {

std::string tn_normalize(std::string_view text);
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::size_t max_span);

}  // namespace textnorm
