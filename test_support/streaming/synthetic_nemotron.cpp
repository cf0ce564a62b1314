#include "test_support/streaming/synthetic_nemotron.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::streaming {

namespace {
// The family's own pieces, apart from the other families' when the sources
// are compiled together.
namespace nemotron {

// Samples per encoder frame: 80 ms, eight mel hops.
constexpr int kFrameSamples = 1280;
constexpr std::int64_t kMelHopsPerFrame = 8;
constexpr float kDefaultMargin = 5.0f;

int codeOf(const pml::MultiArray& encoderStep) { return codeOfEncoderStep(encoderStep) - kNemotronCodeBase; }

pml::MultiArray logitsFor(const StreamingDecision& decision) {
  const std::int64_t width = kNemotronBlank + 1;
  if (decision.token < 0 || decision.token >= width) {
    throw pml::MLError(pml::MLError::Code::predictionFailed,
                       "Synthetic joint: token " + std::to_string(decision.token) + " has no logit");
  }
  pml::MultiArray logits = pml::MultiArray::make({1, 1, 1, width}, pml::DataType::float32);
  logits.setValue(decision.token, decision.margin.value_or(kDefaultMargin));
  return logits;
}

}  // namespace nemotron
}  // namespace

struct SyntheticNemotronModels::Switches {
  std::atomic<bool> silent{false};
  std::mutex mutex;
  std::optional<std::int64_t> frames;
};

NemotronLayout NemotronLayout::forChunkMs(std::int64_t chunkMs) {
  if (chunkMs != 2240 && chunkMs != 1120 && chunkMs != 560) {
    throw std::invalid_argument("No Nemotron chunk size of " + std::to_string(chunkMs) + " ms");
  }
  NemotronLayout layout;
  layout.chunkMs = chunkMs;
  layout.chunkMelFrames = chunkMs / 10;
  layout.totalMelFrames = layout.chunkMelFrames + layout.preEncodeCache;
  return layout;
}

std::string NemotronLayout::metadataJson() const {
  nlohmann::json json{{"sample_rate", 16000},
                      {"mel_features", melFeatures},
                      {"chunk_mel_frames", chunkMelFrames},
                      {"chunk_ms", chunkMs},
                      {"pre_encode_cache", preEncodeCache},
                      {"total_mel_frames", totalMelFrames},
                      {"vocab_size", kNemotronBlank},
                      {"blank_idx", kNemotronBlank},
                      {"encoder_dim", encoderDim},
                      {"decoder_hidden", decoderHidden},
                      {"decoder_layers", decoderLayers},
                      {"cache_channel_shape", cacheChannelShape},
                      {"cache_time_shape", cacheTimeShape}};
  return platform::sys::dumpJson(json, 2);
}

SyntheticNemotronModels::SyntheticNemotronModels(StreamingScript script, std::map<std::int64_t, std::string> vocabulary,
                                                 NemotronLayout layout)
    : StreamingModelKit("nemotron"),
      layout_(std::move(layout)),
      script_(std::make_shared<const StreamingScript>(std::move(script))),
      switches_(std::make_shared<Switches>()),
      vocabulary_(std::move(vocabulary)) {
  // The models may outlive this object inside copied model handles, so they
  // own what they read.
  pml::ModelDescription encoder;
  encoder.inputs = {anyArray("mel"), anyArray("mel_length", pml::DataType::int32),
                    anyArray("cache_channel"), anyArray("cache_time"),
                    anyArray("cache_len", pml::DataType::int32)};
  encoder.outputs = {anyArray("encoded"), anyArray("cache_channel_out"), anyArray("cache_time_out"),
                     anyArray("cache_len_out", pml::DataType::int32)};
  addModel(encoderRole, encoder,
           [layout = layout_, switches = switches_](const pml::FeatureProvider& in, auto&) -> ml::Outputs {
             const pml::MultiArray mel = requireInput(in, "mel");
             requireInput(in, "mel_length");
             if (mel.shape().size() != 3) {
               throw pml::MLError(pml::MLError::Code::featureType,
                                  "Synthetic encoder: mel is " + mel.debugDescription());
             }
             const std::int64_t bands = mel.shape()[1];
             const std::int64_t chunkFrames = std::max<std::int64_t>(0, mel.shape()[2] - layout.preEncodeCache);
             std::int64_t frames = chunkFrames / nemotron::kMelHopsPerFrame;
             {
               std::lock_guard lock(switches->mutex);
               if (switches->frames) frames = *switches->frames;
             }
             std::vector<int> codes(static_cast<std::size_t>(frames), 0);
             if (chunkFrames > 0) {
               const pml::MultiArray chunk =
                   pml::MultiArray::view(mel, mel.offsetOf(std::vector<std::int64_t>{0, 0, layout.preEncodeCache}),
                                         {1, bands, chunkFrames}, mel.strides());
               codes = codesFromMelInput(chunk, chunkFrames, nemotron::kFrameSamples, frames, false);
             }
             pml::MultiArray encoded = pml::MultiArray::make({1, layout.encoderDim, frames}, pml::DataType::float32);
             if (!switches->silent) {
               for (std::int64_t f = 0; f < frames; ++f) {
                 for (std::int64_t d = 0; d < layout.encoderDim; ++d) {
                   encoded.setValue({0, d, f}, codes[static_cast<std::size_t>(f)] + kNemotronCodeBase);
                 }
               }
             }
             return {{"encoded", encoded},
                     {"cache_channel_out", countedCache(requireInput(in, "cache_channel"))},
                     {"cache_time_out", countedCache(requireInput(in, "cache_time"))},
                     {"cache_len_out", countedCache(requireInput(in, "cache_len"))}};
           });

  const auto predictor = [layout = layout_](const pml::FeatureProvider& in) {
    const auto token = static_cast<std::int32_t>(requireInput(in, "token").value(0));
    requireInput(in, "token_length");
    PredictorStep step = predictorStep(token, requireInput(in, "h_in"), requireInput(in, "c_in"));
    pml::MultiArray out =
        pml::MultiArray::make({1, layout.predictorWidth, layout.decoderSteps}, pml::DataType::float32);
    out.fill(std::numeric_limits<double>::quiet_NaN());
    for (std::int64_t k = 0; k < layout.predictorWidth; ++k) out.setValue({0, k, 0}, token);
    return std::make_tuple(token, std::move(step), std::move(out));
  };
  pml::ModelDescription decoder;
  decoder.inputs = {anyArray("token", pml::DataType::int32), anyArray("token_length", pml::DataType::int32),
                    anyArray("h_in"), anyArray("c_in")};
  decoder.outputs = {anyArray("decoder_out"), anyArray("h_out"), anyArray("c_out")};
  addModel(decoderRole, decoder, [predictor](const pml::FeatureProvider& in, auto&) -> ml::Outputs {
    auto [token, step, out] = predictor(in);
    return {{"decoder_out", out}, {"h_out", step.hOut}, {"c_out", step.cOut}};
  });

  pml::ModelDescription joint;
  joint.inputs = {anyArray("encoder"), anyArray("decoder")};
  joint.outputs = {anyArray("logits")};
  addModel(jointRole, joint, [script = script_](const pml::FeatureProvider& in, auto&) -> ml::Outputs {
    const int code = nemotron::codeOf(requireInput(in, "encoder"));
    const int lastToken = tokenOfDecoderStep(requireInput(in, "decoder"));
    return {{"logits", nemotron::logitsFor(script->decide(code, lastToken))}};
  });

  pml::ModelDescription fused;
  fused.inputs = {anyArray("token", pml::DataType::int32), anyArray("token_length", pml::DataType::int32),
                  anyArray("h_in"), anyArray("c_in"), anyArray("encoder")};
  fused.outputs = {anyArray("logits"), anyArray("h_out"), anyArray("c_out")};
  addModel(fusedRole, fused, [predictor, script = script_](const pml::FeatureProvider& in, auto&) -> ml::Outputs {
    auto [token, step, out] = predictor(in);
    const int code = nemotron::codeOf(requireInput(in, "encoder"));
    return {{"logits", nemotron::logitsFor(script->decide(code, token))}, {"h_out", step.hOut}, {"c_out", step.cOut}};
  });
}

void SyntheticNemotronModels::setEncoderSilent(bool silent) const { switches_->silent = silent; }

void SyntheticNemotronModels::setEncodedFrames(std::optional<std::int64_t> frames) const {
  std::lock_guard lock(switches_->mutex);
  switches_->frames = frames;
}

std::filesystem::path SyntheticNemotronModels::install(const std::filesystem::path& folder,
                                                       NemotronInstallOptions options) const {
  std::filesystem::create_directories(folder);
  writeBundle(folder / "encoder", "encoder_int8.mlmodelc", encoderRole);
  writeBundle(folder, "decoder.mlmodelc", decoderRole);
  writeBundle(folder, "joint.mlmodelc", jointRole);
  if (options.withFused) writeBundle(folder, "decoder_joint.mlmodelc", fusedRole);
  if (options.withMetadata) std::ofstream(folder / "metadata.json") << layout_.metadataJson();
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : vocabulary_) vocabulary[std::to_string(id)] = piece;
  std::ofstream(folder / "tokenizer.json") << platform::sys::dumpJson(vocabulary);
  return folder;
}

std::filesystem::path SyntheticNemotronModels::installUnder(const std::filesystem::path& modelsRoot,
                                                            NemotronInstallOptions options) const {
  return install(modelsRoot / kNemotronLocalFolder / (std::to_string(layout_.chunkMs) + "ms"), options);
}

void SyntheticNemotronModels::serve(test_support::FixtureHub& hub) const {
  const test_support::TemporaryDirectory staging;
  const std::filesystem::path folder =
      install(staging / ("nemotron_coreml_" + std::to_string(layout_.chunkMs) + "ms"), {true, true});
  writeBundle(folder, "preprocessor.mlmodelc", encoderRole);
  hub.addFolder(kNemotronHubRepository, staging.path());
}

}  // namespace test_support::streaming
