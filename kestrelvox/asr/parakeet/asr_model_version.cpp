#include "kestrelvox/asr/parakeet/asr_model_version.h"

namespace kestrelvox {

std::string_view toString(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2:
      return "v2";
    case AsrModelVersion::v3:
      return "v3";
    case AsrModelVersion::tdtCtc110m:
      return "tdtCtc110m";
    case AsrModelVersion::tdtJa:
      return "tdtJa";
  }
  return "v3";
}

int decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }

int blankId(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2:
      return 1024;
    case AsrModelVersion::v3:
      return 8192;
    case AsrModelVersion::tdtCtc110m:
      return 1024;
    case AsrModelVersion::tdtJa:
      return 3072;
  }
  return 8192;
}

int encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

Repo repository(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2:
      return Repo::parakeetV2;
    case AsrModelVersion::v3:
      return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m:
      return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa:
      return Repo::parakeetJa;
  }
  return Repo::parakeetV3;
}

AsrModelFileNames modelFileNames(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  switch (version) {
    case AsrModelVersion::v2:
      return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::v3:
      return {encoderFileName(encoderPrecision), "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::tdtCtc110m:
      return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::tdtJa:
      return {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
  }
  return {};
}

}  // namespace kestrelvox
