#include "test_support/offline_asr/synthetic_cohere.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "kestrelvox/asr/cohere/cohere_asr_config.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/text_file.h"
#include "test_support/offline_asr/coded_audio.h"

namespace test_support::offline_asr {

namespace fs = std::filesystem;
namespace pml = platform::ml;
using kestrelvox::CohereAsrConfig;
using kestrelvox::CoherePipeline;

namespace {

constexpr std::int64_t kCohereMelRows = CohereAsrConfig::numMelBins;
constexpr std::int64_t kCohereMelFrames = CoherePipeline::kMelFramesPerWindow;
constexpr std::int64_t kCohereEncoderFrames = CoherePipeline::kEncoderFramesPerWindow;
constexpr std::int64_t kCohereMelFramesPerEncoderFrame = 8;
constexpr std::int64_t kCoherePromptLength = 10;
constexpr std::int64_t kCohereLayers = CohereAsrConfig::numDecoderLayers;
// How a fed id is stored at its position of head 0 in "k_cache_0": two
// small digits that even half floats hold exactly, and a mark.
constexpr std::int64_t kCohereIdRadix = 128;

std::atomic<int> cohereCounter{0};

[[noreturn]] void cohereRefuse(const std::string& what) {
  throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic Cohere decoder: " + what);
}

pml::Shape cohereCacheShape() {
  return {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};
}

std::string cohereCacheName(char kind, std::int64_t layer, bool output) {
  return std::string(1, kind) + "_cache_" + std::to_string(layer) + (output ? "_out" : "");
}

pml::ModelDescription cohereEncoderDescription() {
  pml::ModelDescription d;
  d.inputs.push_back(
      pml::FeatureDescription::array("input_features", {1, kCohereMelRows, kCohereMelFrames}, pml::DataType::float32));
  d.inputs.push_back(pml::FeatureDescription::array("feature_length", {1}, pml::DataType::int32));
  d.outputs.push_back(pml::FeatureDescription::array("hidden_states", {}, pml::DataType::float32));
  return d;
}

pml::ModelDescription cohereDecoderDescription(const SyntheticCohere::Options& options) {
  pml::ModelDescription d;
  d.inputs.push_back(pml::FeatureDescription::array("input_id", {1, 1}, pml::DataType::int32));
  d.inputs.push_back(pml::FeatureDescription::array("position_id", {1, 1}, pml::DataType::int32));
  d.inputs.push_back(pml::FeatureDescription::array("encoder_hidden_states", {}, pml::DataType::float32));
  d.inputs.push_back(pml::FeatureDescription::array("cross_attention_mask", {}, options.cacheType));
  d.inputs.push_back(pml::FeatureDescription::array("attention_mask", {}, options.cacheType));
  for (std::int64_t i = 0; i < kCohereLayers; ++i) {
    if (i > 0 || options.declareKeyCache0) {
      d.inputs.push_back(
          pml::FeatureDescription::array(cohereCacheName('k', i, false), cohereCacheShape(), options.cacheType));
    }
    d.inputs.push_back(
        pml::FeatureDescription::array(cohereCacheName('v', i, false), cohereCacheShape(), options.cacheType));
  }
  d.outputs.push_back(pml::FeatureDescription::array("logits", {}, pml::DataType::float32));
  for (std::int64_t i = 0; i < kCohereLayers; ++i) {
    d.outputs.push_back(
        pml::FeatureDescription::array(cohereCacheName('k', i, true), cohereCacheShape(), options.cacheType));
    d.outputs.push_back(
        pml::FeatureDescription::array(cohereCacheName('v', i, true), cohereCacheShape(), options.cacheType));
  }
  return d;
}

test_support::ml::Outputs runCohereEncoder(const pml::FeatureProvider& inputs) {
  const pml::MultiArray features = requiredInput(inputs, "input_features");
  requiredInput(inputs, "feature_length");
  if (features.dataType() != pml::DataType::float32 || !features.isContiguous()) {
    throw pml::MLError(pml::MLError::Code::featureType, "Synthetic Cohere encoder: input_features must be float32");
  }
  std::vector<std::vector<float>> mel(static_cast<std::size_t>(kCohereMelRows));
  const float* data = features.dataAs<float>();
  for (std::int64_t r = 0; r < kCohereMelRows; ++r) {
    mel[static_cast<std::size_t>(r)].assign(data + r * kCohereMelFrames, data + (r + 1) * kCohereMelFrames);
  }
  return {{"hidden_states", SyntheticCohere::encoderOutput(SyntheticCohere::frameTokens(mel))}};
}

void checkCohereArray(const pml::MultiArray& array, const char* name, pml::DataType type, const pml::Shape* shape) {
  if (array.dataType() != type) {
    cohereRefuse(std::string(name) + " is " + std::string(pml::toString(array.dataType())) + ", not " +
                 std::string(pml::toString(type)));
  }
  if (shape != nullptr && array.shape() != *shape) {
    cohereRefuse(std::string(name) + " has shape " + pml::formatShape(array.shape()));
  }
}

test_support::ml::Outputs runCohereDecoder(const SyntheticCohere::Options& options, SyntheticCohere::State& state,
                                           const pml::FeatureProvider& inputs) {
  const pml::Shape idShape{1, 1};
  const pml::MultiArray inputId = requiredInput(inputs, "input_id");
  const pml::MultiArray positionId = requiredInput(inputs, "position_id");
  checkCohereArray(inputId, "input_id", pml::DataType::int32, &idShape);
  checkCohereArray(positionId, "position_id", pml::DataType::int32, &idShape);
  const std::int64_t step = static_cast<std::int64_t>(positionId.value(0));
  if (step < 0 || step >= CohereAsrConfig::maxSeqLen) cohereRefuse("position " + std::to_string(step));

  const pml::MultiArray hidden = requiredInput(inputs, "encoder_hidden_states");
  if (hidden.shape().size() != 3) cohereRefuse("encoder_hidden_states of shape " + pml::formatShape(hidden.shape()));
  const std::int64_t frames = hidden.shape()[1];

  const pml::Shape crossShape{1, 1, 1, frames};
  const pml::MultiArray cross = requiredInput(inputs, "cross_attention_mask");
  checkCohereArray(cross, "cross_attention_mask", options.cacheType, &crossShape);
  std::int64_t open = 0;
  while (open < frames && cross.value(open) == 0.0) ++open;
  for (std::int64_t j = open; j < frames; ++j) {
    if (cross.value(j) != -10000.0) cohereRefuse("cross_attention_mask holds " + std::to_string(cross.value(j)));
  }

  const bool staticMask = options.variant == CoherePipeline::DecoderVariant::v2;
  const std::int64_t maskWidth = staticMask ? CohereAsrConfig::maxSeqLen : step + 1;
  const pml::Shape maskShape{1, 1, 1, maskWidth};
  const pml::MultiArray self = requiredInput(inputs, "attention_mask");
  checkCohereArray(self, "attention_mask", options.cacheType, &maskShape);
  for (std::int64_t p = 0; p < maskWidth; ++p) {
    const double expected = p <= step ? 0.0 : -10000.0;
    if (self.value(p) != expected) cohereRefuse("attention_mask of step " + std::to_string(step) + " is wrong");
  }

  const pml::Shape cacheShape = cohereCacheShape();
  test_support::ml::Outputs outputs;
  pml::MultiArray keyCache0;
  for (std::int64_t i = 0; i < kCohereLayers; ++i) {
    for (const char kind : {'k', 'v'}) {
      const std::string name = cohereCacheName(kind, i, false);
      const pml::MultiArray cache = requiredInput(inputs, name.c_str());
      checkCohereArray(cache, name.c_str(), options.cacheType, &cacheShape);
      if (i == 0 && kind == 'k') {
        keyCache0 = cache;
      } else {
        outputs[cohereCacheName(kind, i, true)] = cache;
      }
    }
  }

  // Everything fed so far, as far as the caches tell.
  std::vector<std::int32_t> history;
  for (std::int64_t p = 0; p < step; ++p) {
    if (keyCache0.value({0, 0, p, 2}) != 1.0) continue;
    history.push_back(
        static_cast<std::int32_t>(keyCache0.value({0, 0, p, 0}) * kCohereIdRadix + keyCache0.value({0, 0, p, 1})));
  }
  const std::int32_t fed = inputId.dataAs<std::int32_t>()[0];
  if (fed < 0) cohereRefuse("input_id " + std::to_string(fed));
  history.push_back(fed);

  pml::MultiArray keyOut = keyCache0.clone();
  keyOut.setValue({0, 0, step, 0}, static_cast<double>(fed / kCohereIdRadix));
  keyOut.setValue({0, 0, step, 1}, static_cast<double>(fed % kCohereIdRadix));
  keyOut.setValue({0, 0, step, 2}, 1.0);
  outputs[cohereCacheName('k', 0, true)] = keyOut;

  int next = CohereAsrConfig::SpecialTokens::eosToken;
  if (static_cast<std::int64_t>(history.size()) >= kCoherePromptLength) {
    const auto wanted = static_cast<std::int64_t>(history.size()) - kCoherePromptLength;
    std::int64_t run = -1;
    double previous = 0;
    for (std::int64_t j = 0; j < open; ++j) {
      const double token = hidden.value({0, j, 0});
      if (j == 0 || token != previous) ++run;
      previous = token;
      if (run == wanted) {
        next = static_cast<int>(token);
        break;
      }
    }
  }
  if (next < 0 || next >= CohereAsrConfig::vocabSize) cohereRefuse("no token " + std::to_string(next));
  pml::MultiArray logits = pml::MultiArray::make({1, 1, CohereAsrConfig::vocabSize}, pml::DataType::float32);
  logits.dataAs<float>()[next] = SyntheticCohere::kChosenScore;
  outputs["logits"] = logits;

  std::lock_guard lock(state.mutex);
  state.produced.push_back(keyOut);
  return outputs;
}

}  // namespace

SyntheticCohere::SyntheticCohere() : SyntheticCohere(Options{}) {}

SyntheticCohere::SyntheticCohere(Options options)
    : options_(options), prefix_("synthetic-cohere-" + std::to_string(++cohereCounter) + "-") {
  encoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      cohereEncoderDescription(), [](const pml::FeatureProvider& in, auto&) { return runCohereEncoder(in); });
  decoder_ = std::make_shared<test_support::ml::ProgrammaticModel>(
      cohereDecoderDescription(options_), [options = options_, state = state_](const pml::FeatureProvider& in, auto&) {
        return runCohereDecoder(options, *state, in);
      });
  encoder_->setRecordValues(false);
  decoder_->setRecordValues(false);
  test_support::ml::registerModel(prefix_ + "encoder", encoder_);
  test_support::ml::registerModel(prefix_ + "decoder", decoder_);
}

SyntheticCohere::~SyntheticCohere() {
  test_support::ml::unregisterModel(prefix_ + "encoder");
  test_support::ml::unregisterModel(prefix_ + "decoder");
}

std::vector<pml::MultiArray> SyntheticCohere::producedKeyCaches() const {
  std::lock_guard lock(state_->mutex);
  return state_->produced;
}

void SyntheticCohere::clearProducedKeyCaches() {
  std::lock_guard lock(state_->mutex);
  state_->produced.clear();
}

CoherePipeline::Vocabulary SyntheticCohere::defaultVocabulary() {
  CoherePipeline::Vocabulary vocabulary{
      {0, "<unk>"}, {1, "<|nospeech|>"}, {2, "<pad>"}, {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"}};
  for (const int id : kestrelvox::promptSequence(CohereAsrConfig::Language::english)) {
    vocabulary.try_emplace(id, "<|tag" + std::to_string(id) + "|>");
  }
  for (std::int64_t row = 0; row < kCohereMelRows; ++row) {
    vocabulary[kTokenBase + row] = "\xE2\x96\x81r" + std::to_string(row);
  }
  return vocabulary;
}

SyntheticCohere::Folders SyntheticCohere::install(const fs::path& root) const {
  Folders folders{root / "encoder", root / "decoder", root / "vocab"};
  test_support::ml::writeBundle(folders.encoder, "cohere_encoder.mlmodelc", prefix_ + "encoder");
  test_support::ml::writeBundle(folders.decoder, std::string(CoherePipeline::compiledFileName(options_.variant)),
                                prefix_ + "decoder");
  nlohmann::json vocabulary = nlohmann::json::object();
  for (const auto& [id, piece] : defaultVocabulary()) vocabulary[std::to_string(id)] = piece;
  test_support::writeTextFile(folders.vocab / "vocab.json", platform::sys::dumpJson(vocabulary));
  return folders;
}

CoherePipeline::LoadedModels SyntheticCohere::load(const fs::path& root) const {
  const Folders folders = install(root);
  return CoherePipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, options_.variant,
                                    pml::ComputeUnits::cpuOnly);
}

std::vector<int> SyntheticCohere::frameTokens(const std::vector<std::vector<float>>& mel) {
  std::vector<int> tokens(static_cast<std::size_t>(kCohereEncoderFrames));
  const std::int64_t rows = std::min<std::int64_t>(static_cast<std::int64_t>(mel.size()), kCohereMelRows);
  for (std::int64_t j = 0; j < kCohereEncoderFrames; ++j) {
    const std::int64_t begin = j * kCohereMelFramesPerEncoderFrame;
    const std::int64_t end = std::min(begin + kCohereMelFramesPerEncoderFrame, kCohereMelFrames);
    std::int64_t best = 0;
    double bestMean = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::vector<float>& row = mel[static_cast<std::size_t>(r)];
      double sum = 0;
      for (std::int64_t t = begin; t < end && t < static_cast<std::int64_t>(row.size()); ++t) {
        sum += row[static_cast<std::size_t>(t)];
      }
      const double mean = sum / static_cast<double>(end - begin);
      if (r == 0 || mean > bestMean) {
        best = r;
        bestMean = mean;
      }
    }
    tokens[static_cast<std::size_t>(j)] = kTokenBase + static_cast<int>(best);
  }
  return tokens;
}

pml::MultiArray SyntheticCohere::encoderOutput(const std::vector<int>& tokens, std::int64_t frames) {
  constexpr std::int64_t width = CohereAsrConfig::encoderHiddenSize;
  pml::MultiArray hidden = pml::MultiArray::make({1, frames, width}, pml::DataType::float32);
  float* data = hidden.dataAs<float>();
  const std::int64_t carried = std::min<std::int64_t>(frames, static_cast<std::int64_t>(tokens.size()));
  for (std::int64_t j = 0; j < carried; ++j) data[j * width] = static_cast<float>(tokens[static_cast<std::size_t>(j)]);
  return hidden;
}

}  // namespace test_support::offline_asr
