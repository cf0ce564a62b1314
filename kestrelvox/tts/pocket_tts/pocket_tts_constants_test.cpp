#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kestrelvox/tts/pocket_tts/pocket_tts_compute_units.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {
namespace {

using Units = platform::ml::ComputeUnits;

TEST(PocketTtsLanguage, RawValuesFoldersAndLayers) {
  const std::tuple<PocketTtsLanguage, const char*, int> cases[] = {
      {PocketTtsLanguage::english, "english", 6},       {PocketTtsLanguage::french24L, "french_24l", 24},
      {PocketTtsLanguage::german, "german", 6},         {PocketTtsLanguage::german24L, "german_24l", 24},
      {PocketTtsLanguage::italian, "italian", 6},       {PocketTtsLanguage::italian24L, "italian_24l", 24},
      {PocketTtsLanguage::portuguese, "portuguese", 6}, {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
      {PocketTtsLanguage::spanish, "spanish", 6},       {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
  };
  ASSERT_EQ(PocketTtsLanguages::allCases.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [language, raw, layers] = cases[i];
    EXPECT_EQ(PocketTtsLanguages::allCases[i], language);
    EXPECT_EQ(toString(language), raw);
    EXPECT_EQ(pocketTtsLanguageFromString(raw), language);
    EXPECT_EQ(repoSubdirectory(language), std::string("v2.1/") + raw);
    EXPECT_EQ(transformerLayers(language), layers) << raw;
  }
  for (const char* raw : {"french", "English", "spanish_24L", "", "english "})
    EXPECT_EQ(pocketTtsLanguageFromString(raw), std::nullopt) << raw;
  for (const char* raw : {"ane_state", "ANE-STATE", "GPU"})
    EXPECT_EQ(pocketTtsModelPlacementFromString(raw), std::nullopt) << raw;
  EXPECT_EQ(pocketTtsModelPlacementFromString("ane-state"), PocketTtsModelPlacement::aneState);
}

TEST(PocketTTSError, Descriptions) {
  const std::tuple<PocketTTSError, PocketTTSError::Kind, const char*> cases[] = {
      {PocketTTSError::downloadFailed("timed out"), PocketTTSError::Kind::downloadFailed, "Download failed: timed out"},
      {PocketTTSError::corruptedModel("mimi_decoder"), PocketTTSError::Kind::corruptedModel,
       "Model mimi_decoder is corrupted"},
      {PocketTTSError::modelNotFound("PocketTTS constants not loaded"), PocketTTSError::Kind::modelNotFound,
       "Model PocketTTS constants not loaded not found"},
      {PocketTTSError::processingFailed(""), PocketTTSError::Kind::processingFailed, "Processing failed: "},
      {PocketTTSError::downloadFailed(""), PocketTTSError::Kind::downloadFailed, "Download failed: "},
  };
  for (const auto& [error, kind, description] : cases) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_STREQ(error.what(), description);
  }
}

TEST(PocketTtsComputeUnits, ResolutionPerPlacement) {
  using Resolved = PocketTtsComputeUnits::Resolved;
  const Resolved allCpu{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly};
  const Resolved avoid{Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly};
  const std::tuple<PocketTtsComputeUnits, PocketTtsModelPlacement, Resolved> cases[] = {
      {PocketTtsComputeUnits::defaults(),
       PocketTtsModelPlacement::gpu,
       {Units::all, Units::all, Units::all, Units::cpuOnly}},
      {PocketTtsComputeUnits::defaults(),
       PocketTtsModelPlacement::ane,
       {Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuOnly}},
      {PocketTtsComputeUnits::defaults(),
       PocketTtsModelPlacement::aneState,
       {Units::all, Units::all, Units::all, Units::cpuOnly}},
      {PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsModelPlacement::gpu, allCpu},
      {PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsModelPlacement::ane, allCpu},
      {PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsModelPlacement::aneState, allCpu},
      {PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsModelPlacement::gpu, avoid},
      {PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsModelPlacement::ane, avoid},
      {PocketTtsComputeUnits::avoidNeuralEngine(), PocketTtsModelPlacement::aneState, avoid},
      {PocketTtsComputeUnits{.flowDecoder = Units::cpuAndGPU},
       PocketTtsModelPlacement::ane,
       {Units::all, Units::cpuAndNeuralEngine, Units::cpuAndGPU, Units::cpuOnly}},
  };
  for (const auto& [units, placement, resolved] : cases)
    EXPECT_EQ(units.resolved(placement), resolved) << toString(placement);

  // The stateful model and the cloning encoder.
  EXPECT_EQ(PocketTtsComputeUnits::defaults().stateModel(), Units::cpuAndNeuralEngine);
  EXPECT_EQ(PocketTtsComputeUnits::defaults().resolvedMimiEncoder(), Units::cpuAndGPU);
  EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().mimiEncoder, Units::cpuAndGPU);
  EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().stateModel(), Units::cpuAndGPU);
}

TEST(PocketTtsComputeUnits, EqualityHashAndLabels) {
  EXPECT_EQ(PocketTtsComputeUnits::defaults(), PocketTtsComputeUnits{});
  EXPECT_NE(PocketTtsComputeUnits::defaults(), PocketTtsComputeUnits::uniform(Units::all));
  // An absent field equals only an absent one.
  EXPECT_NE(PocketTtsComputeUnits{.mimiEncoder = Units::cpuAndGPU}, PocketTtsComputeUnits{});
  const std::unordered_set<PocketTtsComputeUnits> set{
      PocketTtsComputeUnits::defaults(), PocketTtsComputeUnits::uniform(Units::all),
      PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsComputeUnits::avoidNeuralEngine(),
      PocketTtsComputeUnits{}};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(platform::ml::toString(static_cast<Units>(7)), "unknown(7)");
  EXPECT_EQ(platform::ml::toString(Units::cpuAndNeuralEngine), "cpuAndNeuralEngine");
}

}  // namespace
}  // namespace kestrelvox
