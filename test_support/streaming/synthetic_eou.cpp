#include "test_support/streaming/synthetic_eou.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::streaming {

namespace {
// The family's own pieces, apart from the other families' when the sources
// are compiled together.
namespace eou {

constexpr std::int64_t kMelBins = 128;
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kPredictorWidth = 640;
const pml::Shape kStateShape{1, 1, kPredictorWidth};
const pml::Shape kChannelCacheShape{17, 1, 70, 512};
const pml::Shape kTimeCacheShape{17, 1, 512, 8};

pml::ModelDescription encoderDescription(const EouLayout& layout) {
  pml::ShapeConstraint melFrames;
  melFrames.type = pml::ShapeConstraint::Type::range;
  melFrames.sizeRangeForDimension = {{1, 1}, {kMelBins, kMelBins}, {1, -1}};
  pml::ModelDescription description;
  description.inputs = {
      pml::FeatureDescription::array("audio_signal", {1, kMelBins, 17}, pml::DataType::float32, melFrames),
      fixedArray("audio_length", {1}, pml::DataType::int32),
      fixedArray("pre_cache", {1, kMelBins, layout.preCacheFrames}, pml::DataType::float32),
      fixedArray("cache_last_channel", kChannelCacheShape, pml::DataType::float32),
      fixedArray("cache_last_time", kTimeCacheShape, pml::DataType::float32),
      fixedArray("cache_last_channel_len", {1}, pml::DataType::int32)};
  description.outputs = {anyArray("encoded_output"), anyArray("new_pre_cache"), anyArray("new_cache_last_channel"),
                         anyArray("new_cache_last_time"), anyArray("new_cache_last_channel_len", pml::DataType::int32)};
  return description;
}

test_support::ml::Outputs runEncoder(const EouLayout& layout, const pml::FeatureProvider& inputs) {
  const pml::MultiArray mel = requireInput(inputs, "audio_signal");
  const std::int64_t melFrames = mel.shape().back();
  const auto valid = static_cast<std::int64_t>(requireInput(inputs, "audio_length").value(0));
  const std::int64_t frames = (melFrames * kHop + layout.frameSamples - 1) / layout.frameSamples;
  const std::vector<int> codes = codesFromMelInput(mel, valid, layout.frameSamples, frames, false);
  return {{"encoded_output", encoderOutputForCodes(codes, layout.encoderHidden, frames)},
          {"new_pre_cache", countedCache(requireInput(inputs, "pre_cache"))},
          {"new_cache_last_channel", countedCache(requireInput(inputs, "cache_last_channel"))},
          {"new_cache_last_time", countedCache(requireInput(inputs, "cache_last_time"))},
          {"new_cache_last_channel_len", countedCache(requireInput(inputs, "cache_last_channel_len"))}};
}

pml::ModelDescription decoderDescription() {
  pml::ModelDescription description;
  description.inputs = {
      fixedArray("targets", {1, 1}, pml::DataType::int32), fixedArray("target_length", {1}, pml::DataType::int32),
      fixedArray("h_in", kStateShape, pml::DataType::float32), fixedArray("c_in", kStateShape, pml::DataType::float32)};
  description.outputs = {anyArray("decoder"), fixedArray("h_out", kStateShape, pml::DataType::float32),
                         fixedArray("c_out", kStateShape, pml::DataType::float32)};
  return description;
}

pml::MultiArray projection(const EouLayout& layout, std::int32_t target) {
  if (layout.rank2Decoder) {
    pml::MultiArray array = pml::MultiArray::make({1, kPredictorWidth}, pml::DataType::float32);
    array.fill(target);
    return array;
  }
  const std::int64_t steps = layout.decoderSteps;
  pml::MultiArray array = pml::MultiArray::make({1, kPredictorWidth, steps}, pml::DataType::float32);
  array.fill(std::numeric_limits<double>::quiet_NaN());
  for (std::int64_t k = 0; k < kPredictorWidth; ++k) array.setValue({0, k, steps - 1}, target);
  return array;
}

test_support::ml::Outputs runDecoder(const EouLayout& layout, const pml::FeatureProvider& inputs) {
  const auto target = static_cast<std::int32_t>(requireInput(inputs, "targets").value(0));
  PredictorStep step = predictorStep(target, requireInput(inputs, "h_in"), requireInput(inputs, "c_in"));
  return {{"decoder", projection(layout, target)}, {"h_out", step.hOut}, {"c_out", step.cOut}};
}

pml::ModelDescription jointDescription(const EouLayout& layout) {
  pml::ModelDescription description;
  description.inputs = {fixedArray("encoder_step", {1, layout.encoderHidden, 1}, pml::DataType::float32),
                        anyArray("decoder_step")};
  description.outputs = {fixedArray("token_id", {1, 1, 1}, pml::DataType::int32)};
  return description;
}

test_support::ml::Outputs runJoint(const StreamingScript& script, const pml::FeatureProvider& inputs) {
  const int code = codeOfEncoderStep(requireInput(inputs, "encoder_step"));
  const int lastToken = tokenOfDecoderStep(requireInput(inputs, "decoder_step"));
  return {{"token_id", int32Scalar(script.decide(code, lastToken).token, {1, 1, 1})}};
}

pml::ModelDescription fusedDescription(const EouLayout& layout) {
  pml::ModelDescription description;
  description.inputs = {fixedArray("targets", {1, 1}, pml::DataType::int32),
                        fixedArray("h_in", kStateShape, pml::DataType::float32),
                        fixedArray("c_in", kStateShape, pml::DataType::float32),
                        fixedArray("encoder_step", {1, layout.encoderHidden, 1}, pml::DataType::float32)};
  description.outputs = {fixedArray("token_id", {1, 1, 1}, pml::DataType::int32),
                         fixedArray("h_out", kStateShape, pml::DataType::float32),
                         fixedArray("c_out", kStateShape, pml::DataType::float32)};
  return description;
}

test_support::ml::Outputs runFused(const StreamingScript& script, const pml::FeatureProvider& inputs) {
  const auto target = static_cast<std::int32_t>(requireInput(inputs, "targets").value(0));
  const int code = codeOfEncoderStep(requireInput(inputs, "encoder_step"));
  PredictorStep step = predictorStep(target, requireInput(inputs, "h_in"), requireInput(inputs, "c_in"));
  return {{"token_id", int32Scalar(script.decide(code, target).token, {1, 1, 1})},
          {"h_out", step.hOut},
          {"c_out", step.cOut}};
}

}  // namespace eou
}  // namespace

SyntheticEouModels::SyntheticEouModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary,
                                       EouLayout layout)
    : StreamingModelKit("eou"),
      layout_(layout),
      script_(std::make_shared<const StreamingScript>(std::move(script))),
      vocabulary_(std::move(vocabulary)) {
  // The models may outlive this object inside copied model handles, so they
  // own what they read.
  addModel(encoderRole, eou::encoderDescription(layout),
           [layout](const pml::FeatureProvider& in, auto&) { return eou::runEncoder(layout, in); });
  addModel(decoderRole, eou::decoderDescription(),
           [layout](const pml::FeatureProvider& in, auto&) { return eou::runDecoder(layout, in); });
  addModel(jointRole, eou::jointDescription(layout),
           [script = script_](const pml::FeatureProvider& in, auto&) { return eou::runJoint(*script, in); });
  addModel(fusedRole, eou::fusedDescription(layout),
           [script = script_](const pml::FeatureProvider& in, auto&) { return eou::runFused(*script, in); });
}

pml::MultiArray SyntheticEouModels::encoderOutput(const std::vector<int>& codes, std::int64_t frames,
                                                  bool padded) const {
  return encoderOutputForCodes(codes, layout_.encoderHidden, frames, padded);
}

std::filesystem::path SyntheticEouModels::install(const std::filesystem::path& folder, bool withFused) const {
  std::filesystem::create_directories(folder);
  writeBundle(folder, encoderRole + ".mlmodelc", encoderRole);
  writeBundle(folder, decoderRole + ".mlmodelc", decoderRole);
  writeBundle(folder, jointRole + ".mlmodelc", jointRole);
  if (withFused) writeBundle(folder, fusedRole + ".mlmodelc", fusedRole);
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) json[std::to_string(id)] = piece;
  std::ofstream(folder / "vocab.json") << platform::sys::dumpJson(json);
  return folder;
}

std::filesystem::path SyntheticEouModels::installUnder(const std::filesystem::path& modelsRoot,
                                                       const std::string& subdirectory, bool withFused) const {
  return install(modelsRoot / kEouLocalFolder / subdirectory, withFused);
}

void SyntheticEouModels::serve(test_support::FixtureHub& hub, const std::string& subdirectory, bool withFused) const {
  const test_support::TemporaryDirectory staging;
  install(staging / subdirectory, withFused);
  hub.addFolder(kEouHubRepository, staging.path());
}

}  // namespace test_support::streaming
