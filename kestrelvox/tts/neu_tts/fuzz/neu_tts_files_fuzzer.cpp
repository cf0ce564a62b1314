// libFuzzer target: the NeuTTS repository's "tokenizer.json" (read from a
// file, then used to encode and to build a prompt) and a preset speaker's
// reference file (decoded, then built into a prompt with the fixture
// tokenizer). The input's first byte chooses the file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"
#include "kestrelvox/tts/neu_tts/tokenizer/neu_tts_bpe_tokenizer.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

namespace {

using namespace kestrelvox;

constexpr std::string_view kText = "Hello world! It's 3 o'clock\xE2\x80\x94" "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D.";

void prompt(const NeuTtsBpeTokenizer& tokenizer, const NeuTtsPrompt::SpeakerReference& reference) {
  try {
    (void)NeuTtsPrompt::extractCodes(tokenizer, NeuTtsPrompt::buildIds(tokenizer, kText, reference, "neutral"));
  } catch (const NeuTtsPrompt::PromptError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::TemporaryDirectory folder;
  static const NeuTtsBpeTokenizer fixture(test_support::neu_tts::SyntheticNeuTts::tokenizerFile());
  // Code 255's speech token is the last the fixture tokenizer holds.
  static const NeuTtsPrompt::SpeakerReference reference{{1, 2, 255}, "A short reference."};
  const auto choice = test_support::fuzz::choose(data, size, 2);
  if (!choice) return 0;
  if (choice->kind == 0) {
    test_support::writeTextFile(folder / "tokenizer.json", choice->bytes);
    try {
      const NeuTtsBpeTokenizer tokenizer(folder / "tokenizer.json");
      (void)tokenizer.encode(kText);
      prompt(tokenizer, reference);
    } catch (const std::runtime_error&) {  // TokenizerError, or a pattern ICU refuses
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
  }
  try {
    prompt(fixture, NeuTtsPrompt::decodeReference(choice->bytes));
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
