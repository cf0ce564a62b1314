#pragma once

#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/asr_types.h"

// Reading a vocabulary JSON document: an array of pieces (the id is the
// index) or an object whose keys are decimal ids (other keys are skipped).
namespace kestrelvox::vocabulary_file {

enum class Status {
  ok,
  // Not JSON, or a top level that is neither an array nor an object.
  notJson,
  // An array with a non-string element, or an object with a non-string value.
  unexpectedShape,
};

struct Parsed {
  Status status = Status::ok;
  TokenVocabulary table;
  // Why it failed, for logs.
  std::string failure;
};

Parsed parse(std::string_view bytes);

}  // namespace kestrelvox::vocabulary_file
