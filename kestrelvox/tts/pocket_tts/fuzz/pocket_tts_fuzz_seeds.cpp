// Writes the seed corpora of the PocketTTS fuzz targets with the test kit's
// language-pack writers: small valid files of every kind.
#include <vector>

#include "platform/sys/files.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/pocket_tts/pocket_tts_files.h"

int main(int argc, char** argv) {
  namespace pocket = test_support::pocket_tts;
  const auto root = test_support::fuzz::corpusRoot(argc, argv);
  const std::string tokenizer = platform::sys::readFile(pocket::tokenizerFixture());

  const test_support::fuzz::SeedFolder pack(root, "pocket_tts_pack_fuzzer");
  pack.add(0, "bos-emb", pocket::floatBytes(pocket::bosEmbeddingValues()));
  pack.add(1, "text-embed-table", pocket::floatBytes(pocket::textEmbedTableValues(1)));
  pack.add(2, "tokenizer", tokenizer);
  pack.add(3, "bos-before-voice", pocket::floatBytes(pocket::bosBeforeVoiceValues()));
  pack.add(4, "voice-1-layer", pocket::voiceSafetensors(1, 1));
  pack.add(4, "voice-2-layers", pocket::voiceSafetensors(2, 2));
  pack.add(4, "voice-metadata",
           pocket::SafetensorsWriter()
               .metadata()
               .tensor("transformer.layers.0.self_attn/cache", "F32", {2, 1, 0, 16, 64}, "")
               .tensor("transformer.layers.0.self_attn/offset", "I64", {1}, std::string(8, '\0'))
               .bytes());
  pack.add(6, "cloned-voice", pocket::floatBytes(std::vector<float>(1024, 0.25f)));

  const test_support::fuzz::SeedFolder model(root, "sentence_piece_fuzzer");
  model.add("tokenizer", tokenizer);
  return 0;
}
