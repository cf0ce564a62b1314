#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/operating_system_version.h"
#include "test_support/base/capture_log.h"
#include "test_support/pocket_tts/pocket_tts_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;
namespace pml = platform::ml;
namespace names = ModelNames::PocketTTS;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Units = pml::ComputeUnits;
using test_support::captureLog;
using test_support::loggedAtWarningOrAbove;

std::string notFound(const std::function<void()>& call) {
  try {
    call();
  } catch (const PocketTTSError& error) {
    return error.kind() == PocketTTSError::Kind::modelNotFound ? error.text() : "other: " + error.text();
  }
  return "no error";
}

std::vector<float> tone() {
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) / 10);
  return samples;
}

class PocketTtsModelStoreTest : public kit::PocketTtsHubTest {
 protected:
  kit::PocketTtsKitModels six{6};
};

TEST_F(PocketTtsModelStoreTest, PlacementsLoadTheirBundlesWithTheRolesUnits) {
  six.writePack(languageRoot("english"));
  struct Case {
    Placement placement;
    Precision precision;
    std::vector<std::pair<std::string, Units>> bundles;  // cond, flow, decoder, mimi
  };
  const PocketTtsComputeUnits units{.conditioner = Units::cpuOnly, .flowDecoder = Units::cpuAndGPU};
  const Case cases[] = {
      {Placement::gpu, Precision::fp16,
       {{"cond_prefill.mlmodelc", Units::cpuOnly}, {"flowlm_step.mlmodelc", Units::all},
        {"flow_decoder_fused.mlmodelc", Units::cpuAndGPU}, {"mimi_decoder.mlmodelc", Units::cpuOnly}}},
      {Placement::gpu, Precision::int8,
       {{"cond_prefill.mlmodelc", Units::cpuOnly}, {"flowlm_stepv2.mlmodelc", Units::all},
        {"flow_decoder_fused.mlmodelc", Units::cpuAndGPU}, {"mimi_decoder.mlmodelc", Units::cpuOnly}}},
      {Placement::ane, Precision::int8,
       {{"cond_prefill_ane.mlmodelc", Units::cpuOnly}, {"flowlm_step_ane.mlmodelc", Units::cpuAndNeuralEngine},
        {"flow_decoder_fused.mlmodelc", Units::cpuAndGPU}, {"mimi_decoder.mlmodelc", Units::cpuOnly}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.placement)));
    // The cached path removes the variant a precision does not use.
    six.writePack(languageRoot("english"), {.strayEntries = false});
    PocketTtsModelStore store(Language::english, std::nullopt, c.precision, c.placement, units);
    store.loadIfNeeded();
    const pml::Model loaded[] = {store.condStep(), store.flowlmStep(), store.flowDecoder(), store.mimiDecoder()};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(loaded[i].bundlePath().filename(), c.bundles[i].first);
      EXPECT_EQ(loaded[i].configuration().computeUnits, c.bundles[i].second) << c.bundles[i].first;
    }
    EXPECT_EQ(store.condStep(), store.condPrefill());
    EXPECT_TRUE(store.hasCondPrefill());
    EXPECT_EQ(store.condPrefillStepLayerKeys(), store.condStepLayerKeys());
    EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6u);
    EXPECT_EQ(store.flowLMStepLayerKeys().vCacheKeys.has_value(), c.placement == Placement::ane);
    EXPECT_EQ(store.repoDir(), languageRoot("english"));
    EXPECT_EQ(store.constants()->bosEmbedding, kit::bosEmbeddingValues());
    EXPECT_EQ(notFound([&] { store.stateModels(); }), "PocketTTS state models not loaded");
  }
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(PocketTtsModelStoreTest, StatePlacementAndAccessorsBeforeLoading) {
  PocketTtsModelStore store(Language::english, std::nullopt, Precision::int8, Placement::aneState);
  const std::pair<std::function<void()>, std::string> accessors[] = {
      {[&] { store.stateModels(); }, "PocketTTS state models not loaded"},
      {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
      {[&] { store.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
      {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
      {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
      {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
      {[&] { store.constants(); }, "PocketTTS constants not loaded"},
      {[&] { store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
      {[&] { store.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
      {[&] { store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
      {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
      {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
      {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
      {[&] { store.cloneVoice(tone()); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
  };
  for (const auto& [call, text] : accessors) EXPECT_EQ(notFound(call), text);
  six.writePack(languageRoot("english"));
  six.sharedEncoder().writeBundle(repoFolder(), names::mimiEncoderFile);
  EXPECT_FALSE(store.isMimiEncoderAvailable());
  EXPECT_FALSE(store.hasCondPrefill());

  {
    const platform::sys::ScopedOperatingSystemVersion sonoma({14, 6, 0});
    EXPECT_EQ(test_support::pocket_tts::processingFailure([&] { store.loadIfNeeded(); }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
              "multifunction CoreML models).");
    EXPECT_FALSE(store.isLoaded());
  }
  store.loadIfNeeded();
  const PocketTtsStateModels models = store.stateModels();
  EXPECT_EQ(models.prefill.configuration().functionName, names::StateFunction::prefill);
  EXPECT_EQ(models.generate.configuration().functionName, names::StateFunction::generate);
  EXPECT_EQ(models.generate.configuration().computeUnits, Units::cpuAndNeuralEngine);
  EXPECT_EQ(models.prefill.bundlePath().filename(), names::pocketStateFile);
  EXPECT_EQ(store.mimiDecoder().configuration().computeUnits, Units::cpuOnly);
  EXPECT_FALSE(store.hasCondPrefill());
  EXPECT_EQ(notFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "audio_out");
  EXPECT_TRUE(store.isMimiEncoderAvailable());
}

// A load that fails leaves nothing behind, so the next one loads again.
TEST_F(PocketTtsModelStoreTest, AFailedLoadLeavesTheStoreUnloaded) {
  six.writePack(languageRoot("english"), {.omit = {"tokenizer.model"}});
  PocketTtsModelStore store(Language::english, std::nullopt);
  EXPECT_ANY_THROW(store.loadIfNeeded());
  EXPECT_FALSE(store.isLoaded());
  EXPECT_EQ(notFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(notFound([&] { store.repoDir(); }), "PocketTTS repository not loaded");

  six.writePack(languageRoot("english"));
  // Two first loads at once load once.
  const std::string log = captureLog([&] {
    std::thread other([&] { store.loadIfNeeded(); });
    store.loadIfNeeded();
    other.join();
  });
  EXPECT_TRUE(store.isLoaded());
  std::size_t loads = 0;
  for (std::size_t at = log.find("Loading PocketTTS CoreML models (language=english, precision=int8)...");
       at != std::string::npos; at = log.find("Loading PocketTTS CoreML models", at + 1))
    ++loads;
  EXPECT_EQ(loads, 1u) << log;
  EXPECT_NO_THROW(store.constants());
}

TEST_F(PocketTtsModelStoreTest, VoicesAreCachedByTheNameAsGiven) {
  six.writePack(languageRoot("english"), {.files = {.voices = {}}});
  hub->addFile(kit::kPocketTtsRepo, "v2.1/english/constants_bin/alba.safetensors", kit::voiceSafetensors(6, 4));
  PocketTtsModelStore store(Language::english, std::nullopt);
  store.loadIfNeeded();
  const PocketTtsVoiceData first = store.voiceData("alba");
  EXPECT_EQ(fileRequests().size(), 1u);
  fs::remove(languageRoot("english") / "constants_bin/alba.safetensors");
  EXPECT_EQ(store.voiceData("alba"), first);  // from the cache
  EXPECT_EQ(fileRequests().size(), 1u);
  EXPECT_EQ(store.voiceData("alba "), first);  // its own entry: read from disk again
  EXPECT_EQ(fileRequests().size(), 2u);
}

TEST_F(PocketTtsModelStoreTest, CloningEncodersAndProjection) {
  six.serveRoot(*hub);
  six.writePack(languageRoot("english"), {.speakerProjWeight = true});
  PocketTtsModelStore english(Language::english, std::nullopt);
  english.loadIfNeeded();
  EXPECT_FALSE(english.isMimiEncoderAvailable());
  english.loadMimiEncoderIfNeeded();
  EXPECT_TRUE(english.isMimiEncoderAvailable());
  EXPECT_EQ(english.mimiEncoder().bundlePath(), repoFolder() / names::mimiEncoderFile);
  EXPECT_EQ(english.mimiEncoder().configuration().computeUnits, Units::cpuAndGPU);
  // The pinv file is not there yet (6-layer packs never fetch it): no
  // projection, and no warning for English.
  std::optional<PocketTtsVoiceData> plain;
  std::string log = captureLog([&] { plain = english.cloneVoice(tone()); });
  EXPECT_FALSE(loggedAtWarningOrAbove(log, "PocketTTS")) << log;
  // A file 4 bytes short is ignored with its warning.
  const fs::path pinv = repoFolder() / names::encoderRecoverPinvFile;
  std::vector<float> values = kit::PocketTtsKitModels::projectionValues(2);
  values.pop_back();
  kit::writeFloatFile(pinv, values);
  log = captureLog([&] { EXPECT_EQ(english.cloneVoice(tone()), *plain); });
  EXPECT_TRUE(loggedAtWarningOrAbove(
      log, "PocketTTS projection file encoder_recover_pinv.bin has 131068 bytes, expected 131072; ignoring."))
      << log;
  kit::writeFloatFile(pinv, kit::PocketTtsKitModels::projectionValues(2));
  const PocketTtsVoiceData projected = english.cloneVoice(tone());
  EXPECT_EQ(projected.promptLength, plain->promptLength);
  EXPECT_NE(projected.audioPrompt, plain->audioPrompt);

  // 6-layer and 24-layer packs without their assets warn.
  six.writePack(languageRoot("german"));
  PocketTtsModelStore german(Language::german, std::nullopt);
  german.loadIfNeeded();
  german.loadMimiEncoderIfNeeded();  // none on the hub for german: the shared one
  fs::remove(pinv);
  log = captureLog([&] { german.cloneVoice(tone()); });
  EXPECT_TRUE(loggedAtWarningOrAbove(
      log, "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
           "mimi_encoderv3.mlmodelc, which is unavailable — the shared-encoder fallback produces garbled/truncated "
           "output for this pack. Retry once the encoder can be downloaded, or use the 24-layer variant "
           "(german_24l)."))
      << log;

  const kit::PocketTtsKitModels big(24);
  big.writePack(languageRoot("french_24l"), {.speakerProjWeight = false});
  hub->script("/" + kit::kPocketTtsRepo + "/resolve/main/encoder_recover_pinv.bin", {test_support::HubAnswer::with(404)});
  PocketTtsModelStore french(Language::french24L, std::nullopt);
  french.loadIfNeeded();
  french.loadMimiEncoderIfNeeded();
  log = captureLog([&] { french.cloneVoice(tone()); });
  EXPECT_TRUE(loggedAtWarningOrAbove(
      log, "PocketTTS speaker projection assets missing for french_24l (need encoder_recover_pinv.bin at repo root "
           "and speaker_proj_weight.bin in constants_bin). Live voice cloning will not place the voice correctly "
           "until they are available."))
      << log;

  // A pack-local encoder clones without projection.
  six.servePack(*hub, "italian", {.packMimiEncoder = true});
  six.writePack(languageRoot("italian"));
  PocketTtsModelStore italian(Language::italian, std::nullopt);
  italian.loadIfNeeded();
  italian.loadMimiEncoderIfNeeded();
  EXPECT_EQ(italian.mimiEncoder().bundlePath(), languageRoot("italian") / names::mimiEncoderV3File);
  EXPECT_EQ(italian.cloneVoice(tone()), *plain);
}

}  // namespace
}  // namespace kestrelvox
