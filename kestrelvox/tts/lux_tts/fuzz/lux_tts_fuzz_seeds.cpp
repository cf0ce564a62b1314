// Writes the seed corpus of the LuxTTS fuzz target: the kit's vocabulary and
// small pronunciation files in the formats the converter reads.
#include "lux_tts_fuzz_samples.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/lux_tts/g2p_files.h"
#include "test_support/lux_tts/synthetic_lux_tts.h"

int main(int argc, char** argv) {
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder files(root, "lux_tts_files_fuzzer");
  files.add(0, "tokens", test_support::lux_tts::SyntheticLuxTts::tokensFileText());
  files.add(1, "lexicon-text", lux_tts_fuzz::kLexicon);
  files.add(2, "lexicon-deflated", test_support::lux_tts::deflateRaw(lux_tts_fuzz::kLexicon));
  files.add(3, "aux", lux_tts_fuzz::auxJson());
  return 0;
}
