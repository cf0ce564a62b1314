// libFuzzer target: the files of a PocketTTS language pack, each read the way
// the engine reads it from its constants_bin folder. The input's first byte
// chooses the file; the other files of the pack stay valid.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_voice_cloner.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/pocket_tts/pocket_tts_files.h"

namespace {

namespace fs = std::filesystem;
using kestrelvox::PocketTtsConstantsLoader;

// The files the bundle loader reads, in the order of the input's kind byte.
const char* const kBundleFiles[] = {"bos_emb.bin", "text_embed_table.bin", "tokenizer.model", "bos_before_voice.bin"};
constexpr std::size_t kKinds = 7;  // the four above, a voice, a projection, a saved cloned voice

struct Pack {
  test_support::TemporaryDirectory folder;
  fs::path root = folder / "en";
  fs::path constants;

  Pack() {
    constants = test_support::pocket_tts::writeLanguagePack(root, {.layers = 1, .voiceCacheSeqLen = 1});
    // One row keeps every load cheap; the loader does not compare the table
    // with the tokenizer.
    test_support::pocket_tts::writeFloatFile(constants / "text_embed_table.bin",
                                             test_support::pocket_tts::textEmbedTableValues(1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Pack pack;
  static const kestrelvox::AppLogger logger("PocketTtsPackFuzzer");
  const auto choice = test_support::fuzz::choose(data, size, kKinds);
  if (!choice) return 0;
  if (choice->kind < 4) {
    const fs::path file = pack.constants / kBundleFiles[choice->kind];
    const std::string original = platform::sys::readFile(file);
    test_support::writeTextFile(file, choice->bytes);
    try {
      (void)PocketTtsConstantsLoader::load(pack.root);
    } catch (const PocketTtsConstantsLoader::LoadError&) {
    }
    test_support::writeTextFile(file, original);
    return 0;
  }
  if (choice->kind == 4) {
    test_support::writeTextFile(pack.constants / "fuzzed.safetensors", choice->bytes);
    try {
      (void)PocketTtsConstantsLoader::loadVoice("fuzzed", pack.root);
    } catch (const PocketTtsConstantsLoader::LoadError&) {
    }
    return 0;
  }
  const fs::path file = pack.folder / "fuzzed.bin";
  test_support::writeTextFile(file, choice->bytes);
  if (choice->kind == 5) {
    (void)PocketTtsConstantsLoader::loadProjectionFile(file, PocketTtsConstantsLoader::projectionFloatCount, logger);
    return 0;
  }
  try {
    (void)kestrelvox::PocketTtsVoiceCloner::loadVoice(file);
  } catch (const kestrelvox::PocketTTSError&) {
  }
  return 0;
}
