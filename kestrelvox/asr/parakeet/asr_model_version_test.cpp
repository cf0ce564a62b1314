#include "kestrelvox/asr/parakeet/asr_model_version.h"

#include <gtest/gtest.h>

#include "kestrelvox/download/model_names.h"

namespace kestrelvox {
namespace {

TEST(AsrModelVersion, ConstantsPerVersion) {
  struct Case {
    AsrModelVersion version;
    int layers, blank, hidden;
    bool fused;
    Repo repo;
  };
  const Case cases[] = {
      {AsrModelVersion::v2, 2, 1024, 1024, false, Repo::parakeetV2},
      {AsrModelVersion::v3, 2, 8192, 1024, false, Repo::parakeetV3},
      {AsrModelVersion::tdtCtc110m, 1, 1024, 512, true, Repo::parakeetTdtCtc110m},
      {AsrModelVersion::tdtJa, 2, 3072, 1024, false, Repo::parakeetJa},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoderLayers(c.version), c.layers) << toString(c.version);
    EXPECT_EQ(blankId(c.version), c.blank) << toString(c.version);
    EXPECT_EQ(encoderHiddenSize(c.version), c.hidden) << toString(c.version);
    EXPECT_EQ(hasFusedEncoder(c.version), c.fused) << toString(c.version);
    EXPECT_EQ(repository(c.version), c.repo) << toString(c.version);
  }
}

TEST(AsrModelVersion, FileNamesAgreeWithRequiredSets) {
  using P = ParakeetEncoderPrecision;
  EXPECT_EQ(
      modelFileNames(AsrModelVersion::v2, P::int4),
      (AsrModelFileNames{"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"}));
  EXPECT_EQ(modelFileNames(AsrModelVersion::v3, P::int8V2).encoder, "Encoder_v2.mlmodelc");
  EXPECT_EQ(modelFileNames(AsrModelVersion::v3, P::int4).encoder, "EncoderInt4.mlmodelc");
  EXPECT_EQ(modelFileNames(AsrModelVersion::tdtJa),
            (AsrModelFileNames{"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"}));

  auto set = [](AsrModelVersion version, P precision) {
    const AsrModelFileNames names = modelFileNames(version, precision);
    ModelNames::NameSet result{std::string(asr_model_files::preprocessor), names.decoder, names.joint};
    if (!hasFusedEncoder(version)) result.insert(names.encoder);
    return result;
  };
  EXPECT_EQ(set(AsrModelVersion::v2, P::int8), ModelNames::ASR::requiredModels());
  for (P precision : {P::int8, P::int8V2, P::int4}) {
    EXPECT_EQ(set(AsrModelVersion::v3, precision), ModelNames::ASR::requiredModelsV3(precision));
  }
  EXPECT_EQ(set(AsrModelVersion::tdtCtc110m, P::int8), ModelNames::ASR::requiredModelsFused());
  EXPECT_EQ(set(AsrModelVersion::tdtJa, P::int8), ModelNames::TDTJa::requiredModels());
}

TEST(AsrModelsError, Descriptions) {
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
               "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
  EXPECT_EQ(AsrModelsError::modelNotFound("vocab", "/models/a b/vocab.json").errorDescription(),
            "ASR model 'vocab' not found at: /models/a b/vocab.json");
  EXPECT_STREQ(AsrModelsError::downloadFailed("m").what(), "Failed to download ASR models: m");
  EXPECT_STREQ(AsrModelsError::loadingFailed("m").what(), "Failed to load ASR models: m");
}

}  // namespace
}  // namespace kestrelvox
