#include "textnorm/include/textnorm.h"
#include "textnorm/include/text_calls.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/custom_rules/custom_rules.h"
#include "textnorm/src/fst/grammars.h"
#include "textnorm/src/lib/itn_normalize.h"
#include "textnorm/src/lib/tn_normalize.h"
#include "textnorm/src/text/utf8.h"

// Every function is noexcept: nothing unwinds into a C caller, and a failure
// the library cannot handle (exhausted memory) ends the process.
namespace {

constexpr std::size_t kDefaultSpan = 16;

// The argument as text, or none when it is NULL or not valid UTF-8.
std::optional<std::string_view> textArgument(const char* input) {
  if (input == nullptr) return std::nullopt;
  const std::string_view text(input, std::strlen(input));
  if (!textnorm::text::isValidUtf8(text)) return std::nullopt;
  return text;
}

// A malloc'ed copy for the caller, or NULL when the text holds a NUL (the
// caller could not tell where it ends).
char* release(const std::string& result) {
  if (result.find('\0') != std::string::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(result.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, result.data(), result.size() + 1);
  return out;
}

}  // namespace

namespace textnorm {

std::string takeResult(char* result) {
  std::string out = text::replaceInvalidUtf8(result);
  nemo_free_string(result);
  return out;
}

}  // namespace textnorm

extern "C" {

char* nemo_normalize(const char* input) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  return release(textnorm::normalize_inner(*text));
}

char* nemo_normalize_sentence(const char* input) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  return release(textnorm::normalize_sentence_inner(*text, kDefaultSpan, false, false));
}

char* nemo_normalize_sentence_with_options(const char* input, int aviation, uint32_t max_span_tokens,
                                           int protect_second) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  const std::size_t span = max_span_tokens == 0 ? kDefaultSpan : max_span_tokens;
  return release(textnorm::normalize_sentence_inner(*text, span, aviation != 0, protect_second != 0));
}

char* nemo_tn_normalize(const char* input) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  return release(textnorm::tn_normalize(*text));
}

char* nemo_tn_normalize_sentence(const char* input) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  return release(textnorm::tn_normalize_sentence_with_max_span(*text, kDefaultSpan));
}

char* nemo_tn_fst(const char* input, const char* language) noexcept {
  const auto text = textArgument(input);
  if (!text) return nullptr;
  const auto code = textArgument(language);
  if (!code) return nullptr;
  const auto normalized = textnorm::fst::normalize_language(*text, *code);
  if (!normalized) return nullptr;
  return release(*normalized);
}

void nemo_add_rule(const char* spoken, const char* written) noexcept {
  const auto key = textArgument(spoken);
  if (!key) return;
  const auto value = textArgument(written);
  if (!value) return;
  textnorm::custom_rules::add_rule(*key, *value);
}

int nemo_remove_rule(const char* spoken) noexcept {
  const auto key = textArgument(spoken);
  if (!key) return 0;
  return textnorm::custom_rules::remove_rule(*key) ? 1 : 0;
}

void nemo_clear_rules(void) noexcept { textnorm::custom_rules::clear_rules(); }

uint32_t nemo_rule_count(void) noexcept {
  const std::size_t count = textnorm::custom_rules::rule_count();
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// Released with free whatever the string now holds: a caller that wrote into
// it cannot make the release take a wrong size.
void nemo_free_string(char* s) noexcept { std::free(s); }

const char* nemo_version(void) noexcept {
  static const char kVersion[] = "0.3.0";
  return kVersion;
}

}  // extern "C"
