#include "test_support/streaming/synthetic_unified.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestrelvox/download/model_names.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"

namespace test_support::streaming {

namespace {

constexpr std::int64_t kUnifiedMelBins = 128;
constexpr std::int64_t kUnifiedPredictorWidth = 640;

pml::ModelDescription encoderDescription() {
  pml::ShapeConstraint melFrames;
  melFrames.type = pml::ShapeConstraint::Type::range;
  melFrames.sizeRangeForDimension = {{1, 1}, {kUnifiedMelBins, kUnifiedMelBins}, {1, -1}};
  pml::ModelDescription description;
  description.inputs = {
      pml::FeatureDescription::array("mel", {1, kUnifiedMelBins, 769}, pml::DataType::float32, melFrames),
      fixedArray("mel_length", {1}, pml::DataType::int32)};
  description.outputs = {anyArray("encoder"), anyArray("encoder_length", pml::DataType::int32)};
  return description;
}

test_support::ml::Outputs runEncoder(const UnifiedLayout& layout, const pml::FeatureProvider& inputs) {
  const pml::MultiArray mel = requireInput(inputs, "mel");
  const std::int64_t melFrames = mel.shape().back();
  const auto validMel = static_cast<std::int64_t>(requireInput(inputs, "mel_length").value(0));
  const std::int64_t frames = SyntheticUnifiedModels::encoderFrames(melFrames);
  const std::int64_t valid = std::min(frames, SyntheticUnifiedModels::encoderFrames(validMel));
  const std::vector<int> codes = codesFromMelInput(mel, validMel, layout.frameSamples, frames, true);
  return {{"encoder", encoderOutputForCodes(codes, layout.encoderHidden, frames)},
          {"encoder_length", int32Scalar(static_cast<std::int32_t>(valid))}};
}

pml::ModelDescription decoderDescription(const UnifiedLayout& layout) {
  const pml::Shape state{layout.decoderLayers, 1, layout.decoderHidden};
  pml::ModelDescription description;
  description.inputs = {
      fixedArray("targets", {1, 1}, pml::DataType::int32), fixedArray("target_length", {1}, pml::DataType::int32),
      fixedArray("h_in", state, pml::DataType::float32), fixedArray("c_in", state, pml::DataType::float32)};
  description.outputs = {anyArray("decoder"), fixedArray("h_out", state, pml::DataType::float32),
                         fixedArray("c_out", state, pml::DataType::float32)};
  return description;
}

test_support::ml::Outputs runDecoder(const pml::FeatureProvider& inputs) {
  const auto target = static_cast<std::int32_t>(requireInput(inputs, "targets").value(0));
  if (requireInput(inputs, "target_length").value(0) != 1) {
    throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic unified decoder: target_length is not 1");
  }
  PredictorStep step = predictorStep(target, requireInput(inputs, "h_in"), requireInput(inputs, "c_in"));
  pml::MultiArray decoder = pml::MultiArray::make({1, kUnifiedPredictorWidth, 1}, pml::DataType::float32);
  decoder.fill(target);
  return {{"decoder", decoder}, {"h_out", step.hOut}, {"c_out", step.cOut}};
}

pml::ModelDescription jointDescription(const UnifiedLayout& layout) {
  pml::ModelDescription description;
  description.inputs = {fixedArray("encoder_step", {1, layout.encoderHidden, 1}, pml::DataType::float32),
                        fixedArray("decoder_step", {1, kUnifiedPredictorWidth, 1}, pml::DataType::float32)};
  description.outputs = {fixedArray("token_id", {1, 1, 1}, layout.tokenIdType)};
  if (layout.tokenProbOutput) description.outputs.push_back(fixedArray("token_prob", {1, 1, 1}, pml::DataType::float32));
  return description;
}

test_support::ml::Outputs runJoint(const UnifiedLayout& layout, const StreamingScript& script,
                                   const pml::FeatureProvider& inputs) {
  const int code = codeOfEncoderStep(requireInput(inputs, "encoder_step"));
  const int lastToken = tokenOfDecoderStep(requireInput(inputs, "decoder_step"));
  const int token = script.decide(code, lastToken).token;
  pml::MultiArray tokenId = pml::MultiArray::make({1, 1, 1}, layout.tokenIdType);
  tokenId.setValue(0, token);
  pml::MultiArray tokenProb = pml::MultiArray::make({1, 1, 1}, pml::DataType::float32);
  tokenProb.setValue(0, SyntheticUnifiedModels::tokenProbability(token));
  if (!layout.tokenProbOutput) return {{"token_id", tokenId}};
  return {{"token_id", tokenId}, {"token_prob", tokenProb}};
}

}  // namespace

const std::vector<std::string>& SyntheticUnifiedModels::contextSuffixes() {
  static const std::vector<std::string> suffixes = {"70_13_13", "70_7_7", "70_2_2", "70_7_1"};
  return suffixes;
}

SyntheticUnifiedModels::SyntheticUnifiedModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary,
                                               UnifiedLayout layout)
    : StreamingModelKit("unified"),
      layout_(layout),
      script_(std::make_shared<const StreamingScript>(std::move(script))),
      vocabulary_(std::move(vocabulary)) {
  // The models may outlive this object inside copied model handles, so they
  // own what they read.
  addModel(encoderRole, encoderDescription(),
           [layout](const pml::FeatureProvider& in, auto&) { return runEncoder(layout, in); });
  addModel(decoderRole, decoderDescription(layout),
           [](const pml::FeatureProvider& in, auto&) { return runDecoder(in); });
  addModel(jointRole, jointDescription(layout),
           [layout, script = script_](const pml::FeatureProvider& in, auto&) { return runJoint(layout, *script, in); });
}

float SyntheticUnifiedModels::tokenProbability(int token) { return 1.0f / static_cast<float>(2 + (token & 0xff)); }

std::int64_t SyntheticUnifiedModels::encoderFrames(std::int64_t melFrames) {
  // Three convolutions of stride 2, kernel 3 and padding 1.
  std::int64_t frames = std::max<std::int64_t>(melFrames, 0);
  for (int i = 0; i < 3; ++i) frames = frames > 0 ? (frames - 1) / 2 + 1 : 0;
  return frames;
}

pml::MultiArray SyntheticUnifiedModels::encoderOutput(const std::vector<int>& codes, std::int64_t frames,
                                                      bool padded) const {
  return encoderOutputForCodes(codes, layout_.encoderHidden, frames, padded);
}

std::filesystem::path SyntheticUnifiedModels::install(const std::filesystem::path& folder,
                                                      kestrelvox::UnifiedEncoderPrecision precision) const {
  namespace names = kestrelvox::ModelNames::ParakeetUnified;
  std::filesystem::create_directories(folder);
  for (const std::string& suffix : contextSuffixes()) {
    writeBundle(folder, names::streamingEncoderFile(precision, suffix), encoderRole);
  }
  writeBundle(folder, names::offlineEncoderFile(precision), encoderRole);
  writeBundle(folder, names::decoderFile, decoderRole);
  writeBundle(folder, names::jointDecisionFile, jointRole);
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) json[std::to_string(id)] = piece;
  std::ofstream(folder / names::vocab) << platform::sys::dumpJson(json);
  return folder;
}

}  // namespace test_support::streaming
