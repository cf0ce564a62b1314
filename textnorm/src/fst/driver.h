#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/src/fst/grammar.h"

// Grammar-based normalization of one text: classify it into tagged tokens,
// verbalize each token, join, post-process and re-space the punctuation.
namespace textnorm::fst::driver {

struct Field;
using FieldList = std::vector<Field>;

struct Val {
  enum class Kind { Text, Fields, Flag };
  Kind kind = Kind::Flag;
  std::string text;    // Kind::Text
  FieldList fields;    // Kind::Fields
};

struct Field {
  std::string name;
  Val val;
};

// Reads the tagged-token syntax the classify grammars write. Positions count
// characters. Lists nested deeper than kMaxDepth are not read.
class TagParser {
 public:
  static constexpr int kMaxDepth = 64;
  explicit TagParser(std::string_view tagged);
  FieldList fields();
  std::size_t position() const { return pos_; }

 private:
  FieldList fieldsAt(int depth);
  void skipWhiteSpace();
  std::u32string text_;
  std::size_t pos_ = 0;
};

// Every ordering of `list`, in the lexicographic order of the fields'
// positions.
std::vector<FieldList> perms(const FieldList& list);

// Calls `candidate` with each serialization of `list` in turn, in the order
// of permute, until it returns false. Returns false when it was stopped.
bool forEachCandidate(const FieldList& list, const std::function<bool(const std::string&)>& candidate);

// Every serialization of `list`.
std::vector<std::string> permute(const FieldList& list);

// `normalized` with the spacing around ASCII punctuation aligned to `input`.
std::string post_process_punct(std::string_view input, std::string_view normalized);

// The most serializations tried for one token before it counts as one that
// no ordering verbalizes.
inline constexpr std::size_t kMaxCandidates = 5040;

// The normalized text; the text unchanged when the classify grammar rejects
// it or a token cannot be verbalized.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view text,
                      std::string_view separator);

}  // namespace textnorm::fst::driver
