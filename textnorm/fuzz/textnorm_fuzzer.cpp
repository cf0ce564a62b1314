// libFuzzer target: the library's C functions on text as a caller passes it
// (the input up to its first NUL byte). The input's first byte chooses the
// function, and for the grammar-based one the language; the custom-rule
// kind reads "spoken<TAB>written" lines, adds them as rules, normalizes
// their spoken forms in a sentence and removes them again. A text that is
// valid UTF-8 must give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/fuzz/fuzz_input.h"
#include "textnorm/include/textnorm.h"
#include "textnorm/src/text/utf8.h"

namespace {

enum Kind : std::size_t {
  normalize,
  normalizeSentence,
  normalizeSentenceWithOptions,
  tnNormalize,
  tnNormalizeSentence,
  tnFst,
  customRules,
  kindCount
};

constexpr const char* kLanguages[] = {"en", "zh", "ja", "fr", "es", "de", "hi", "xx"};

// Checks and releases a returned string.
void take(char* result, const std::string& input) {
  if (result == nullptr) {
    if (textnorm::text::isValidUtf8(input)) std::abort();  // only invalid UTF-8 gives no answer
    return;
  }
  if (!textnorm::text::isValidUtf8(result)) std::abort();
  nemo_free_string(result);
}

void rules(const std::string& text) {
  std::vector<std::string> spoken;
  std::string sentence;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    const std::string key = line.substr(0, tab);
    nemo_add_rule(key.c_str(), tab == std::string::npos ? "" : line.c_str() + tab + 1);
    spoken.push_back(key);
    sentence += "and " + key + " then ";
  }
  char* result = nemo_normalize_sentence(sentence.c_str());
  if (result != nullptr && !textnorm::text::isValidUtf8(result)) std::abort();
  nemo_free_string(result);
  nemo_free_string(nemo_normalize(spoken.empty() ? "" : spoken.front().c_str()));
  if (!spoken.empty()) (void)nemo_remove_rule(spoken.back().c_str());
  (void)nemo_rule_count();
  nemo_clear_rules();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto choice = test_support::fuzz::choose(data, size, kindCount);
  if (!choice) return 0;
  std::string_view bytes = choice->bytes;
  const auto options = static_cast<std::uint8_t>(data[0] / kindCount);
  const std::string input(bytes.substr(0, bytes.find('\0')));
  switch (choice->kind) {
    case normalize: take(nemo_normalize(input.c_str()), input); break;
    case normalizeSentence: take(nemo_normalize_sentence(input.c_str()), input); break;
    case normalizeSentenceWithOptions:
      take(nemo_normalize_sentence_with_options(input.c_str(), options & 1, (options >> 1) & 31, options & 64),
           input);
      break;
    case tnNormalize: take(nemo_tn_normalize(input.c_str()), input); break;
    case tnNormalizeSentence: take(nemo_tn_normalize_sentence(input.c_str()), input); break;
    case tnFst: {
      const char* language = kLanguages[options % std::size(kLanguages)];
      char* result = nemo_tn_fst(input.c_str(), language);
      if (result == nullptr && language != std::string_view("xx") && textnorm::text::isValidUtf8(input)) std::abort();
      if (result != nullptr && !textnorm::text::isValidUtf8(result)) std::abort();
      nemo_free_string(result);
      break;
    }
    default: rules(input); break;
  }
  return 0;
}
