#include "test_support/pocket_tts/pocket_tts_hub.h"

#include "test_support/base/text_file.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::pocket_tts {

PocketTtsKitModels::PocketTtsKitModels(int layers, std::shared_ptr<TransformerScript> script)
    : layers_(layers), script_(std::move(script)) {
  stacked_ = std::make_unique<SyntheticTransformer>(folder_ / "gpu", layers, TransformerLayout::stacked, script_);
  split_ = std::make_unique<SyntheticTransformer>(folder_ / "ane", layers, TransformerLayout::split, script_);
  flowDecoder_ = std::make_unique<SyntheticFlowDecoder>(folder_.path());
  mimiDecoder_ = std::make_unique<SyntheticMimiDecoder>(folder_.path());
  state_ = std::make_unique<SyntheticStateModel>(folder_.path(), layers, script_);
  sharedEncoder_ = std::make_unique<SyntheticMimiEncoder>(folder_.path(), "mimi_encoderv2.mlmodelc");
  packEncoder_ = std::make_unique<SyntheticMimiEncoder>(folder_.path(), "mimi_encoderv3.mlmodelc");
}

std::vector<float> PocketTtsKitModels::projectionValues(float scale) {
  std::vector<float> values(32768);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = scale * static_cast<float>(i % 33 == 0);
  return values;
}

void PocketTtsKitModels::writePack(const fs::path& languageRoot, const PackOptions& options) const {
  const auto wanted = [&](const std::string& name) { return !options.omit.contains(name); };
  const std::pair<const RegisteredModel*, std::string> bundles[] = {
      {&stacked_->condPrefill(), "cond_prefill.mlmodelc"},
      {&stacked_->flowLM(), "flowlm_step.mlmodelc"},
      {&stacked_->flowLM(), "flowlm_stepv2.mlmodelc"},
      {&split_->condPrefill(), "cond_prefill_ane.mlmodelc"},
      {&split_->flowLM(), "flowlm_step_ane.mlmodelc"},
      {flowDecoder_.get(), "flow_decoder_fused.mlmodelc"},
      {mimiDecoder_.get(), "mimi_decoder.mlmodelc"},
      {state_.get(), "pocket_state.mlmodelc"},
      {packEncoder_.get(), "mimi_encoderv3.mlmodelc"},
  };
  for (const auto& [model, name] : bundles) {
    if (!wanted(name)) continue;
    if (name == "pocket_state.mlmodelc" && !options.pocketState) continue;
    if (name == "mimi_encoderv3.mlmodelc" && !options.packMimiEncoder) continue;
    model->writeBundle(languageRoot, name);
  }
  LanguagePackOptions files = options.files;
  files.layers = layers_;
  const fs::path constants = writeLanguagePack(languageRoot, files);
  if (options.speakerProjWeight) writeFloatFile(constants / "speaker_proj_weight.bin", projectionValues(0.5f));
  for (const std::string& name : options.omit) fs::remove_all(constants / name);
  if (options.strayEntries) {
    writeTextFile(languageRoot / "cond_prefill.mlpackage" / "Manifest.json", "{}");
    writeTextFile(languageRoot / ".DS_Store", "x");
    writeTextFile(languageRoot / "verify.wav", "RIFF");
    writeTextFile(languageRoot / "constants" / "bos_emb.bin", "old");
  }
}

void PocketTtsKitModels::servePack(FixtureHub& hub, const std::string& language, const PackOptions& options) const {
  TemporaryDirectory staging;
  writePack(staging.path(), options);
  hub.addFolder(kPocketTtsRepo, staging.path(), "v2.1/" + language);
}

void PocketTtsKitModels::serveRoot(FixtureHub& hub, bool pinv) const {
  TemporaryDirectory staging;
  sharedEncoder_->writeBundle(staging.path(), "mimi_encoderv2.mlmodelc");
  if (pinv) writeFloatFile(staging / "encoder_recover_pinv.bin", projectionValues(2.0f));
  hub.addFolder(kPocketTtsRepo, staging.path());
}

}  // namespace test_support::pocket_tts
