#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Tokenizing, joining and the longest-span search shared by both sentence
// directions.
namespace textnorm {

struct Pretoken {
  // Never empty, never white space.
  std::string text;
  // What goes before the token when the text is joined back: "" or " ".
  std::string separator;
  bool operator==(const Pretoken&) const = default;
};

// Cuts a text at white space, then splits punctuation off the ends of each
// word and out of its inside.
std::vector<Pretoken> pretokenize(std::string_view text);

// Appends one piece; a piece joined without a separator right after a closing
// mark gets a space when it starts with an ASCII letter or digit.
void push_detokenized(std::string& out, std::string_view separator, std::string_view piece);

// A cascade's rewrite of one span and the priority of the tagger that made it.
struct SpanResult {
  std::string text;
  std::uint8_t priority = 0;
};

// Offered each span's text and its number of words.
using SpanCascade = std::function<std::optional<SpanResult>(std::string_view span, std::size_t words)>;

// For each start position, the longest span of at most `maxSpan` tokens
// (below 1 counts as 1) that the cascade rewrites replaces its tokens; the
// pieces are joined with push_detokenized.
std::string span_search(const std::vector<Pretoken>& tokens, std::size_t maxSpan, const SpanCascade& cascade);

}  // namespace textnorm
