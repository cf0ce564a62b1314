#include "kestrelvox/download/model_names.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrelvox/download/sortformer_config.h"

namespace kestrelvox {
namespace {

using ModelNames::getRequiredModelNames;
using ModelNames::NameSet;
using Opt = std::optional<std::string>;

TEST(ModelNames, RequiredSetsByRepositoryAndVariant) {
  struct Row {
    Repo repo;
    Opt variant;
    NameSet expected;
  };
  const NameSet v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
  const NameSet unifiedBase{"parakeet_unified_decoder.mlmodelc",
                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
  auto plus = [](NameSet set, std::initializer_list<std::string> extra) {
    set.insert(extra.begin(), extra.end());
    return set;
  };
  const Row rows[] = {
      {Repo::parakeetV3, std::nullopt, v3Int8},
      {Repo::parakeetV3, "fp16", v3Int8},
      {Repo::parakeetV3, "int4",
       {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {Repo::parakeetV2, "int4",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::parakeetJa, std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {Repo::parakeetTdtCtc110m, std::nullopt,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::canary1bV2, std::nullopt,
       {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc", "vocab.json"}},
      {Repo::canary1bV2, "fp16",
       {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
      {Repo::diarizer, "offline",
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
      {Repo::sortformer, "custom/thing.mlmodelc", {"custom/thing.mlmodelc"}},
      {Repo::lseendAmi, "x.mlmodelc", {"x.mlmodelc.mlmodelc"}},
      {Repo::parakeetUnified, std::nullopt, unifiedBase},
      {Repo::parakeetUnified, "offline", plus(unifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
      {Repo::parakeetUnified, "offline-fp16", plus(unifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
      {Repo::parakeetUnified, "streaming-fp16", unifiedBase},
      {Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
      {Repo::nemotronStreaming560, std::nullopt,
       {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
        "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(getRequiredModelNames(row.repo, row.variant), row.expected)
        << row.repo.rawValue() << " " << row.variant.value_or("<none>");
  }
  EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "t512").size(), 8u);
  EXPECT_EQ(getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
  EXPECT_EQ(getRequiredModelNames(Repo::lseendDihard3, std::nullopt).size(), 20u);
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, std::nullopt).size(), 7u);
  auto multilingual = getRequiredModelNames(Repo::nemotronMultilingual, std::nullopt);
  EXPECT_EQ(multilingual.size(), 7u);
  EXPECT_FALSE(multilingual.contains("tokenizer.json"));
  for (Repo repo : Repo::allCases()) EXPECT_FALSE(getRequiredModelNames(repo, std::nullopt).empty());
}

TEST(ModelNames, SortformerFilesAndCompatibility) {
  using namespace ModelNames::Sortformer;
  EXPECT_EQ(bundle(Variant::balancedV2_1, ModelPrecision::palettized),
            "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
  EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
  EXPECT_EQ(bundle(defaultVariant), defaultBundle);
  EXPECT_EQ(bundle(SortformerConfig{}), defaultBundle);
  EXPECT_FALSE(bundle(SortformerConfig(std::nullopt, ModelPrecision::fp16, 6, 1, 7, 40, 188, 31, 0.2f, 3, 0.25f,
                                       0.05f, 0.75f, 1.5f, 0.5f, false)));
  EXPECT_EQ(caseName(Variant::highContextV2), "highContextV2");
  EXPECT_EQ(bundle(SortformerConfig::highContextV2), "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc");
  EXPECT_TRUE(isCompatible(Variant::fastV2, SortformerConfig::fastV2_1));
  EXPECT_FALSE(isCompatible(Variant::fastV2, SortformerConfig::balancedV2));
  EXPECT_FALSE(isCompatible(Variant::efficientV2_1, SortformerConfig::fastV2));
  SortformerConfig shifted = SortformerConfig::fastV2;
  shifted.chunkLen += 3;
  shifted.chunkRightContext -= 3;
  EXPECT_TRUE(isCompatible(Variant::fastV2, shifted));
  for (auto variant : allVariants()) EXPECT_EQ(defaultConfiguration(variant).modelVariant(), variant);
}

TEST(ModelNames, LseendNames) {
  using namespace ModelNames::LSEEND;
  EXPECT_FALSE(stepSizeFromRawValue(0));
  EXPECT_FALSE(stepSizeFromRawValue(6));
  EXPECT_EQ(description(StepSize::step300ms), "300ms");
  EXPECT_EQ(fileName(Variant::callhome, StepSize::step200ms), "200ms/ls_eend_ch_200ms.mlmodelc");
  EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
  EXPECT_EQ(repo(Variant::dihard2), Repo::lseendDihard2);
}

TEST(ModelNames, SynthesizerSets) {
  using namespace ModelNames;
  EXPECT_TRUE(PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu)
                  .contains("flowlm_stepv2.mlmodelc"));
  EXPECT_TRUE(PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane)
                  .contains("flowlm_step_ane.mlmodelc"));
  EXPECT_EQ(PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState).size(), 3u);
  EXPECT_TRUE(StyleTTS2::bucketModels(100).empty());
  EXPECT_EQ(StyleTTS2::bucketModels(128).size(), 2u);

  auto dyn = Supertonic3::requiredFiles(Opt("dyn-int8"));
  EXPECT_TRUE(dyn.contains("VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
  EXPECT_FALSE(dyn.contains("VectorEstimator.mlmodelc"));
  auto ane = Supertonic3::requiredFiles(Opt("ane-int8"));
  EXPECT_EQ(ane.size(), 8u);
  EXPECT_TRUE(ane.contains("VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"));
  auto plain = Supertonic3::requiredFiles(std::nullopt);
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_TRUE(plain.contains("VectorEstimator.mlmodelc"));
  EXPECT_EQ(Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
  EXPECT_EQ(Supertonic3::vectorEstimatorFileFor(std::nullopt, 256),
            "VectorEstimatorVariants/VectorEstimator_L256.mlmodelc");

  EXPECT_TRUE(Quenlet::requiredModels().contains("synthesizer_f2048.mlmodelc"));
  EXPECT_FALSE(Quenlet::requiredModels().contains("synthesizer_f128.mlmodelc"));
  EXPECT_EQ(Quenlet::requiredModels().size(), 9u);
  EXPECT_EQ(KokoroAne::requiredModelsZh().size(), 10u);
  EXPECT_EQ(KokoroAne::requiredModels().size(), 9u);
  EXPECT_EQ(KokoroAne::requiredModelsJa().size(), 9u);
}

TEST(ModelNames, LuxTtsVariantFromEnvironment) {
  using namespace ModelNames::LuxTts;
  ::setenv("KESTRELVOX_LUXTTS_VARIANT", "  ANE \n", 1);
  EXPECT_TRUE(requiredFiles(std::nullopt).contains("ane/FmDecoder.mlmodelc"));
  EXPECT_TRUE(requiredFiles(Opt("GPU")).contains("GPU/TextEncoder.mlmodelc"));
  ::setenv("KESTRELVOX_LUXTTS_VARIANT", "tpu", 1);
  EXPECT_TRUE(requiredFiles(std::nullopt).contains("gpu/TextEncoder.mlmodelc"));
  ::unsetenv("KESTRELVOX_LUXTTS_VARIANT");
  EXPECT_EQ(defaultVariant(), "gpu");
}

TEST(ModelNames, UnifiedEncoderFiles) {
  using namespace ModelNames::ParakeetUnified;
  EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"), streamingEncoderInt8File);
  EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"), streamingEncoderFp16File);
  EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::fp16), offlineEncoderFp16File);
  EXPECT_EQ(canaryPrecisionFromString("INT8"), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
