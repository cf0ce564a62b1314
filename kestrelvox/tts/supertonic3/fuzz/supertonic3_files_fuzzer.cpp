// libFuzzer target: the Supertonic-3 model set's "tts.json" and
// "unicode_indexer.json" (read by a manager's initialization from its model
// folder, which otherwise holds the synthetic kit's files) and a voice-style
// file (read from a file, then spoken with). Every ready manager speaks a
// short text. The input's first byte chooses the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/supertonic3/manager/supertonic3_manager.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "kestrelvox/tts/supertonic3/supertonic3_types.h"
#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/fuzz/fuzz_input.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

namespace {

namespace fs = std::filesystem;
namespace names = kestrelvox::ModelNames::Supertonic3;
using kestrelvox::Supertonic3Error;
using kestrelvox::Supertonic3Manager;
using kestrelvox::Supertonic3VectorEstimator;
using test_support::supertonic3::SyntheticSupertonic3;

struct Setup {
  SyntheticSupertonic3 kit;
  test_support::TemporaryDirectory folder;
  fs::path models = folder / "supertonic-3";
  std::unique_ptr<Supertonic3Manager> ready;

  Setup() {
    for (const std::string& bundle : SyntheticSupertonic3::bundleNames()) kit.program(bundle).setRecordCalls(false);
    kit.install(models, names::requiredFiles(std::nullopt));
    ready = manager();
    ready->initialize();
  }
  std::unique_ptr<Supertonic3Manager> manager() const {
    return std::make_unique<Supertonic3Manager>(folder.path(), platform::ml::ComputeUnits::cpuOnly,
                                                Supertonic3VectorEstimator::fp16Dynamic());
  }
};

void speak(Supertonic3Manager& manager, const kestrelvox::Supertonic3VoiceStyle& style) {
  try {
    (void)manager.synthesize("Hi there.", "en", style, 2);
  } catch (const Supertonic3Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const auto choice = test_support::fuzz::choose(data, size, 3);
  if (!choice) return 0;
  if (choice->kind == 2) {
    const fs::path file = setup.folder / "F1.json";
    test_support::writeTextFile(file, choice->bytes);
    try {
      speak(*setup.ready, kestrelvox::Supertonic3VoiceStyle::load(file));
    } catch (const Supertonic3Error&) {
    }
    return 0;
  }
  const fs::path file = setup.models / (choice->kind == 0 ? names::configFile : names::unicodeIndexerFile);
  const std::string original = platform::sys::readFile(file);
  test_support::writeTextFile(file, choice->bytes);
  const auto manager = setup.manager();
  try {
    manager->initialize();
    speak(*manager, SyntheticSupertonic3::plainStyle());
  } catch (const Supertonic3Error&) {
  }
  test_support::writeTextFile(file, original);
  return 0;
}
