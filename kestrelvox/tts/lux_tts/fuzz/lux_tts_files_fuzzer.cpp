// libFuzzer target: the LuxTTS vocabulary ("tokens.txt") and pronunciation
// files (the DEFLATE-compressed lexicon and its auxiliary JSON), each read
// from a file the way the engine reads it, then used on a few texts. The
// input's first byte chooses the file: the vocabulary, the lexicon's text
// (compressed here), the lexicon's compressed bytes as they are, or the
// auxiliary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_tokenizer.h"
#include "lux_tts_fuzz_samples.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/lux_tts/g2p_files.h"

namespace {

constexpr std::string_view kTexts[] = {"Hello world, the record of NASA's 3 cats.",
                                       "I am going to record the world-record. Thank you!", "ABC abc x-ray 1,250"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::TemporaryDirectory folder;
  const auto choice = test_support::fuzz::choose(data, size, 4);
  if (!choice) return 0;
  try {
    if (choice->kind == 0) {
      test_support::writeTextFile(folder / "tokens.txt", choice->bytes);
      const kestrelvox::LuxTtsTokenizer tokenizer(folder / "tokens.txt");
      (void)tokenizer.tokenIds("h\xC9\x99l\xCB\x88o\xCA\x8A w\xCB\x88\xC9\x9C\xCB\x90ld_");
      return 0;
    }
    const auto files = test_support::lux_tts::writeG2pFiles(
        folder.path(), choice->kind == 1 ? choice->bytes : std::string_view(lux_tts_fuzz::kLexicon),
        choice->kind == 3 ? choice->bytes : std::string_view(lux_tts_fuzz::auxJson()));
    if (choice->kind == 2) test_support::writeTextFile(files.lexicon, choice->bytes);
    const kestrelvox::LuxTtsG2p g2p(files.lexicon, files.aux);
    for (std::string_view text : kTexts) (void)g2p.phonemize(text);
  } catch (const kestrelvox::LuxTtsError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
