#pragma once

#include <functional>
#include <string>
#include <vector>

#include "textnorm/grammars/grammar_kit.h"

// The token layer every language shares: a classify grammar cuts the text
// into `tokens { ... }` groups, a plain `name` token for whatever no class
// reads, and the verbalize grammar reads one serialized group back to text.
namespace textnorm::grammars {

using ByteSet = std::function<bool(unsigned char)>;

// The marks that end a sentence or a clause: . , ! ? ; :
const std::vector<std::string>& sentenceMarks();

// A class: reads the text of one token and writes the group's body, such as
// `cardinal { integer: "five" }` (`open`, the value, `close`), with its
// weight against the plain token (weight 1).
struct TokenClass {
  std::string open;
  Fst value;
  std::string close;
  float weight = 0.5f;
};

// A class with one text field: `className { field: "VALUE" }`.
TokenClass field(const std::string& className, const std::string& field, Fst value, float weight);

// Tokens separated by ASCII spaces (English, German, Spanish, French,
// Hindi). A class token may be followed directly by one of `marks`, which
// becomes a plain token of its own.
Fst spacedClassify(const std::vector<TokenClass>& classes, const std::vector<std::string>& marks);

// Tokens without separators (Japanese, Mandarin): each maximal run of ASCII
// digits is one token, read by `digits` when it can; every other run of
// `readable` bytes is plain, cut after each double quote so that a value
// never holds a quote followed by a space.
Fst unspacedClassify(const std::vector<TokenClass>& digits, const ByteSet& readable);

// Reads one serialized group back: a plain token to its text, a class group
// to the values of its fields joined with single spaces.
Fst verbalizer();

// The text unchanged.
Fst identity();

// Removes the space before each of `marks`, otherwise the text unchanged.
Fst attachMarks(const std::vector<std::string>& marks);


}  // namespace textnorm::grammars
