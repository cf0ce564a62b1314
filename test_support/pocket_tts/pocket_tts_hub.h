#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "test_support/base/temporary_directory.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/synthetic_pocket_tts.h"
#include "test_support/pocket_tts/synthetic_transformer.h"

namespace test_support {
class FixtureHub;
}

// The kit's PocketTTS models for one layer count, written as language packs
// on disk or served as the model repository on a fixture hub.
namespace test_support::pocket_tts {

inline const std::string kPocketTtsRepo = "Kestrelworks/pocket-tts-coreml";

struct PackOptions {
  LanguagePackOptions files{};  // constants_bin; its `layers` is set from the models
  bool pocketState = true;      // pocket_state.mlmodelc
  bool packMimiEncoder = false;  // mimi_encoderv3.mlmodelc
  bool speakerProjWeight = false;  // constants_bin/speaker_proj_weight.bin
  // Entries a pack download must leave out: a .mlpackage, .DS_Store,
  // verify.wav and a "constants" folder.
  bool strayEntries = true;
  // Bundles or constants_bin files (by name) left out.
  std::set<std::string> omit{};
};

class PocketTtsKitModels {
 public:
  explicit PocketTtsKitModels(int layers, std::shared_ptr<TransformerScript> script = defaultTransformerScript());

  int layers() const { return layers_; }
  SyntheticTransformer& stacked() { return *stacked_; }
  SyntheticTransformer& split() { return *split_; }
  SyntheticFlowDecoder& flowDecoder() { return *flowDecoder_; }
  SyntheticMimiDecoder& mimiDecoder() { return *mimiDecoder_; }
  SyntheticStateModel& stateModel() { return *state_; }
  SyntheticMimiEncoder& sharedEncoder() { return *sharedEncoder_; }
  SyntheticMimiEncoder& packEncoder() { return *packEncoder_; }
  TransformerScript& script() { return *script_; }

  // Every bundle of every placement (both flow-LM variants) and
  // constants_bin into `languageRoot`.
  void writePack(const fs::path& languageRoot, const PackOptions& options = {}) const;
  // The pack as v2.1/<language> of the repository on `hub`.
  void servePack(FixtureHub& hub, const std::string& language, const PackOptions& options = {}) const;
  // The repository root's shared encoder and encoder_recover_pinv.bin.
  void serveRoot(FixtureHub& hub, bool pinv = true) const;

  // The projection matrices' values (32768 floats each).
  static std::vector<float> projectionValues(float scale);

 private:
  int layers_;
  TemporaryDirectory folder_;
  std::shared_ptr<TransformerScript> script_;
  std::unique_ptr<SyntheticTransformer> stacked_, split_;
  std::unique_ptr<SyntheticFlowDecoder> flowDecoder_;
  std::unique_ptr<SyntheticMimiDecoder> mimiDecoder_;
  std::unique_ptr<SyntheticStateModel> state_;
  std::unique_ptr<SyntheticMimiEncoder> sharedEncoder_, packEncoder_;
};

}  // namespace test_support::pocket_tts
