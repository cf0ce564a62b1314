#pragma once

#include <optional>
#include <set>
#include <string>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_types.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

// A loaded Parakeet model set. Copies share the loaded models.
struct AsrModels {
  // Absent when the version's preprocessor also runs the encoder.
  std::optional<platform::ml::Model> encoder;
  platform::ml::Model preprocessor;
  platform::ml::Model decoder;
  platform::ml::Model joint;
  // The auxiliary CTC head; only a tdtCtc110m set can have one.
  std::optional<platform::ml::Model> ctcHead;
  platform::ml::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  AsrModels(std::optional<platform::ml::Model> encoder, platform::ml::Model preprocessor, platform::ml::Model decoder,
            platform::ml::Model joint, std::optional<platform::ml::Model> ctcHead,
            platform::ml::ModelConfiguration configuration, TokenVocabulary vocabulary, AsrModelVersion version)
      : encoder(std::move(encoder)),
        preprocessor(std::move(preprocessor)),
        decoder(std::move(decoder)),
        joint(std::move(joint)),
        ctcHead(std::move(ctcHead)),
        configuration(std::move(configuration)),
        vocabulary(std::move(vocabulary)),
        version(version) {}

  // Whether the set has a separate encoder stage (every version but tdtCtc110m).
  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // The v2 layout: preprocessor, encoder, decoder and joint bundles.
  static const std::set<std::string>& requiredModelNames();
  // CPU and neural engine, low-precision GPU accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  // CPU only when the environment has a variable named "CI" (any value), else
  // CPU and neural engine.
  static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
  // Prediction options with no output backings.
  static platform::ml::PredictionOptions optimizedPredictionOptions();
};

}  // namespace kestrelvox
