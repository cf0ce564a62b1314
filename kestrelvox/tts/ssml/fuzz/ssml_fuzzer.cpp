// libFuzzer target: synthesis text with markup through the processor, as a
// caller's text reaches it. The overrides must come in ascending word order,
// none before the first word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrelvox/tts/ssml/ssml_processor.h"
#include "test_support/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ssml = kestrelvox::SSMLProcessor;
  const std::string_view text = test_support::fuzz::text(data, size);
  const kestrelvox::SSMLProcessingResult result = ssml::process(text);
  std::int64_t previous = 0;
  for (const auto& override : result.phoneticOverrides) {
    if (override.wordIndex < previous) std::abort();
    previous = override.wordIndex;
  }
  (void)ssml::countWordsBeforeIndex(text, size / 2);
  (void)ssml::tokenizePhonemes(text);
  return 0;
}
