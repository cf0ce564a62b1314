#include "textnorm/src/lib/tn_normalize.h"

#include "textnorm/src/text/utf8.h"

namespace textnorm {

// No written-form tagger is built yet: every text reads as itself.
std::string tn_normalize(std::string_view input) { return std::string(text::trim(input)); }

std::string tn_normalize_sentence_with_max_span(std::string_view input, std::size_t) {
  return std::string(text::trim(input));
}

}  // namespace textnorm
