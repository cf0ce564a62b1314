// Writes the seed corpus of the NeuTTS fuzz target: the tokenizer fixture and
// the kit's speaker reference files.
#include "platform/sys/files.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

int main(int argc, char** argv) {
  using test_support::neu_tts::SyntheticNeuTts;
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const test_support::fuzz::SeedFolder files(root, "neu_tts_files_fuzzer");
  files.add(0, "tokenizer", platform::sys::readFile(SyntheticNeuTts::tokenizerFile()));
  for (const auto& [name, json] : SyntheticNeuTts::speakerFiles()) files.add(1, "speaker-" + name, json);
  return 0;
}
