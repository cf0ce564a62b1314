// libFuzzer target: the Kokoro engine's downloaded files, each read the way
// the engine reads it. The input's first byte chooses the file: a binary
// voice pack, a JSON voice pack or "vocab.json" (which then encodes a
// phoneme string).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_vocab.h"
#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_voice_pack.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::TemporaryDirectory folder;
  const auto choice = test_support::fuzz::choose(data, size, 3);
  if (!choice) return 0;
  try {
    switch (choice->kind) {
      case 0: {
        const std::filesystem::path file = folder / "af_heart.bin";
        test_support::writeTextFile(file, choice->bytes);
        (void)kestrelvox::KokoroAneVoicePack::load(file);
        break;
      }
      case 1:
        (void)kestrelvox::KokoroAneVoicePack::loadFromJSON(choice->bytes);
        break;
      default: {
        const std::filesystem::path file = folder / "vocab.json";
        test_support::writeTextFile(file, choice->bytes);
        const auto vocab = kestrelvox::KokoroAneVocab::load(file);
        (void)vocab.encode("h\xC9\x99\xCB\x88lo\xCA\x8A w\xC9\x9C\xCB\x90ld");
        break;
      }
    }
  } catch (const kestrelvox::KokoroAneError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
