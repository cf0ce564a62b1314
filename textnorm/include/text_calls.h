#pragma once

// How the engine calls the library's text functions from C++: the text goes
// in as a NUL-terminated UTF-8 string and the result comes back as a string
// that the library has already released.

#include <string>
#include <string_view>

namespace textnorm {

// Decodes a result of the function interface as UTF-8 (each invalid byte as
// U+FFFD) and releases it with nemo_free_string.
std::string takeResult(char* result);

// `call(text)` for a text function of the interface (`call` takes a
// NUL-terminated string and returns the library's result). Answers `text`
// unchanged when the library returns NULL, and when `text` holds a NUL: the
// library would see only the part before it and the rest would be lost.
template <class Call>
std::string callWithText(std::string_view text, Call&& call) {
  if (text.find('\0') != std::string_view::npos) return std::string(text);
  const std::string buffer(text);
  char* result = call(buffer.c_str());
  if (result == nullptr) return buffer;
  return takeResult(result);
}

}  // namespace textnorm
