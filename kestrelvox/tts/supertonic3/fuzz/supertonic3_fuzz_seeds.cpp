// Writes the seed corpus of the Supertonic-3 fuzz target: the kit's
// configuration, character table and voice-style files.
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

int main(int argc, char** argv) {
  using test_support::supertonic3::SyntheticSupertonic3;
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder files(root, "supertonic3_files_fuzzer");
  files.add(0, "tts", SyntheticSupertonic3::configJson());
  files.add(1, "unicode-indexer", SyntheticSupertonic3::unicodeIndexerJson());
  files.add(2, "voice-style-f1", SyntheticSupertonic3::voiceStyleJson(kestrelvox::Supertonic3Voice::f1));
  return 0;
}
