#include "test_support/streaming/synthetic_multilingual.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/audio/tone_codes.h"

namespace test_support::streaming {

// Named apart from the other families' fakes, which a unity build compiles
// into the same unit.
namespace {
namespace multilingual_fakes {

constexpr std::int64_t kFrameSamples = 1280;
constexpr std::int64_t kProjection = 640;
// Prompt ids travel as float values, exact in float16 up to 2048.
constexpr std::int64_t kMostPrompts = 2048;
pml::Shape stateShape(const MultilingualLayout& layout) { return {layout.decoderLayers, 1, layout.decoderHidden}; }
std::int64_t scoreCount(const MultilingualLayout& layout) { return layout.vocabSize + 1; }

[[noreturn]] void fail(const std::string& message) {
  throw pml::MLError(pml::MLError::Code::predictionFailed, "Synthetic multilingual " + message);
}

// The frame of `codes[t]` (0 beyond the list) with the prompt in its second
// value, along `timeAxis` of a [1, a, b] array whose other axis is the width.
pml::MultiArray framesFor(const std::vector<int>& codes, int promptId, const pml::Shape& shape, int timeAxis) {
  pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::float32);
  const int widthAxis = timeAxis == 2 ? 1 : 2;
  const std::int64_t frames = shape[static_cast<std::size_t>(timeAxis)];
  const std::int64_t width = shape[static_cast<std::size_t>(widthAxis)];
  const pml::Strides& strides = array.strides();
  float* data = array.dataAs<float>();
  for (std::int64_t t = 0; t < frames; ++t) {
    const float code =
        t < static_cast<std::int64_t>(codes.size()) ? static_cast<float>(codes[static_cast<std::size_t>(t)]) : 0.0f;
    float* frame = data + t * strides[static_cast<std::size_t>(timeAxis)];
    const std::int64_t step = strides[static_cast<std::size_t>(widthAxis)];
    for (std::int64_t i = 0; i < width; ++i) frame[i * step] = i == 1 ? static_cast<float>(promptId) : code;
  }
  return array;
}

struct Frame {
  int code = 0;
  int prompt = 0;
};

// The frame held by element `first` onwards of `array`, `step` apart, over
// `width` values. Fails when the first and last values disagree, so a step
// copied with the wrong stride or from the wrong frame shows.
Frame readFrame(const pml::MultiArray& array, std::int64_t first, std::int64_t step, std::int64_t width,
                const char* what) {
  if (width < 3) fail(std::string(what) + " frame is " + std::to_string(width) + " wide");
  const double code = array.value(first);
  if (array.value(first + (width - 1) * step) != code) fail(std::string(what) + " frame values disagree");
  return {static_cast<int>(std::lround(code)), static_cast<int>(std::lround(array.value(first + step)))};
}

// A one-frame step [1, W, 1] or [1, 1, W].
Frame stepFrame(const pml::MultiArray& step, const char* what) { return readFrame(step, 0, 1, step.count(), what); }

int lastTokenOf(const pml::FeatureProvider& inputs) {
  if (requireInput(inputs, "token_length").value(0) != 1) fail("step: token_length is not 1");
  return static_cast<int>(requireInput(inputs, "token").value(0));
}

int tokenOfDecoderInput(const pml::FeatureProvider& inputs) {
  return tokenOfDecoderStep(requireInput(inputs, "decoder"));
}

void writeScores(const MultilingualLayout& layout, const StreamingDecision& decision, float* row) {
  const std::int64_t count = scoreCount(layout);
  if (decision.token < 0 || decision.token >= count)
    fail("joint: the script answers token " + std::to_string(decision.token));
  std::fill(row, row + count, 0.0f);
  row[decision.token] = decision.margin.value_or(kMultilingualMargin);
  for (const auto& [token, logit] : decision.topK) {
    if (token >= 0 && token < count) row[token] = logit;
  }
}

pml::MultiArray logitsFor(const MultilingualLayout& layout, const StreamingScript& script, Frame frame, int lastToken) {
  pml::MultiArray logits = pml::MultiArray::make({1, 1, 1, scoreCount(layout)}, pml::DataType::float32);
  writeScores(layout, script.decide(frame.code, lastToken, frame.prompt), logits.dataAs<float>());
  return logits;
}

// ---- encoders ----

pml::ModelDescription encoderDescription(const MultilingualLayout& layout, bool stateful) {
  const std::int64_t frames = layout.encoderFrames();
  pml::ModelDescription description;
  description.inputs = {fixedArray("mel", {1, layout.melFeatures, layout.totalMelFrames()}, pml::DataType::float32),
                        fixedArray("mel_length", {1}, pml::DataType::int32)};
  if (!stateful) {
    description.inputs.push_back(fixedArray("cache_channel", layout.cacheChannelShape, pml::DataType::float32));
    description.inputs.push_back(fixedArray("cache_time", layout.cacheTimeShape, pml::DataType::float32));
  }
  description.inputs.push_back(fixedArray("cache_len", {1}, pml::DataType::int32));
  description.inputs.push_back(fixedArray("prompt_id", {1}, pml::DataType::int32));
  description.outputs = {fixedArray("encoded", {1, layout.encoderDim, frames}, pml::DataType::float32)};
  if (layout.encoderProjection) {
    description.outputs.push_back(fixedArray("encoder_proj", {1, frames, kProjection}, pml::DataType::float32));
  }
  if (stateful) {
    description.states = {fixedArray("cache_channel", layout.cacheChannelShape, pml::DataType::float32),
                          fixedArray("cache_time", layout.cacheTimeShape, pml::DataType::float32)};
  } else {
    description.outputs.push_back(fixedArray("cache_channel_out", layout.cacheChannelShape, pml::DataType::float32));
    if (layout.cacheTimeOutput) {
      description.outputs.push_back(fixedArray("cache_time_out", layout.cacheTimeShape, pml::DataType::float32));
    }
  }
  description.outputs.push_back(fixedArray("cache_len_out", {1}, pml::DataType::int32));
  return description;
}

// The input with 1 added to its first element, as a new array.
pml::MultiArray counted(const pml::MultiArray& cache) {
  pml::MultiArray next = cache.clone();
  if (next.count() > 0) next.setValue(0, cache.value(0) + 1.0);
  return next;
}

test_support::ml::Outputs runEncoder(const MultilingualLayout& layout, bool stateful,
                                     const pml::FeatureProvider& inputs, test_support::ml::CallContext& context) {
  const pml::MultiArray mel = requireInput(inputs, "mel");
  const auto melLength = static_cast<std::int64_t>(requireInput(inputs, "mel_length").value(0));
  const auto prompt = static_cast<std::int64_t>(requireInput(inputs, "prompt_id").value(0));
  if (prompt < 0 || prompt >= layout.numPrompts) fail("encoder: prompt_id " + std::to_string(prompt) + " unknown");
  const pml::MultiArray cacheLen = requireInput(inputs, "cache_len");

  // The chunk's own mel starts after the cached columns.
  const pml::MultiArray dense =
      mel.dataType() == pml::DataType::float32 && mel.isContiguous() ? mel : mel.converted(pml::DataType::float32);
  const std::int64_t total = dense.shape()[2];
  const std::int64_t frames = layout.encoderFrames();
  const std::vector<int> codes = test_support::audio::toneCodesFromMel(
      dense.dataAs<const float>() + layout.preEncodeCache, layout.melFeatures,
      std::clamp<std::int64_t>(melLength - layout.preEncodeCache, 0, total - layout.preEncodeCache), total, 1,
      static_cast<int>(kFrameSamples), frames, test_support::audio::MelScaling::raw);

  test_support::ml::Outputs outputs;
  outputs.emplace("encoded", framesFor(codes, static_cast<int>(prompt), {1, layout.encoderDim, frames}, 2));
  if (layout.encoderProjection) {
    outputs.emplace("encoder_proj", framesFor(codes, static_cast<int>(prompt), {1, frames, kProjection}, 1));
  }
  if (stateful) {
    for (const char* name : {"cache_channel", "cache_time"}) {
      const pml::MultiArray tensor = context.state->tensor(name);
      tensor.setValue(0, tensor.value(0) + 1.0);
    }
  } else {
    outputs.emplace("cache_channel_out", counted(requireInput(inputs, "cache_channel")));
    if (layout.cacheTimeOutput) outputs.emplace("cache_time_out", counted(requireInput(inputs, "cache_time")));
  }
  outputs.emplace("cache_len_out", counted(cacheLen));
  return outputs;
}

// ---- decoder side ----

std::vector<pml::FeatureDescription> stepInputs(const MultilingualLayout& layout) {
  return {fixedArray("token", {1, 1}, pml::DataType::int32), fixedArray("token_length", {1}, pml::DataType::int32),
          fixedArray("h_in", stateShape(layout), pml::DataType::float32),
          fixedArray("c_in", stateShape(layout), pml::DataType::float32)};
}

std::vector<pml::FeatureDescription> stateOutputs(const MultilingualLayout& layout) {
  return {fixedArray("h_out", stateShape(layout), pml::DataType::float32),
          fixedArray("c_out", stateShape(layout), pml::DataType::float32)};
}

pml::FeatureDescription logitsOutput(const MultilingualLayout& layout) {
  return fixedArray("logits", {1, 1, 1, scoreCount(layout)}, pml::DataType::float32);
}

pml::ModelDescription decoderDescription(const MultilingualLayout& layout) {
  pml::ModelDescription description;
  description.inputs = stepInputs(layout);
  description.outputs = {fixedArray("decoder_out", {1, kProjection, 1}, pml::DataType::float32)};
  for (auto& output : stateOutputs(layout)) description.outputs.push_back(std::move(output));
  return description;
}

test_support::ml::Outputs runDecoder(const pml::FeatureProvider& inputs) {
  const int token = lastTokenOf(inputs);
  PredictorStep step = predictorStep(token, requireInput(inputs, "h_in"), requireInput(inputs, "c_in"));
  pml::MultiArray decoderOut = pml::MultiArray::make({1, kProjection, 1}, pml::DataType::float32);
  decoderOut.fill(token);
  return {{"decoder_out", decoderOut}, {"h_out", step.hOut}, {"c_out", step.cOut}};
}

pml::ModelDescription jointDescription(const MultilingualLayout& layout) {
  pml::ModelDescription description;
  description.inputs = {fixedArray("encoder", {1, layout.encoderDim, 1}, pml::DataType::float32),
                        fixedArray("decoder", {1, kProjection, 1}, pml::DataType::float32)};
  description.outputs = {logitsOutput(layout)};
  return description;
}

test_support::ml::Outputs runJoint(const MultilingualLayout& layout, const StreamingScript& script,
                                   const pml::FeatureProvider& inputs) {
  const Frame frame = stepFrame(requireInput(inputs, "encoder"), "joint encoder");
  return {{"logits", logitsFor(layout, script, frame, tokenOfDecoderInput(inputs))}};
}

enum class Fused { logits, argmax, projection };

pml::ModelDescription fusedDescription(const MultilingualLayout& layout, Fused kind) {
  pml::ModelDescription description;
  description.inputs = stepInputs(layout);
  description.inputs.push_back(kind == Fused::projection
                                   ? fixedArray("encoder_proj", {1, 1, kProjection}, pml::DataType::float32)
                                   : fixedArray("encoder", {1, layout.encoderDim, 1}, pml::DataType::float32));
  description.outputs = {kind == Fused::argmax ? fixedArray("token_id", {1, 1, 1}, pml::DataType::int32)
                                               : logitsOutput(layout)};
  for (auto& output : stateOutputs(layout)) description.outputs.push_back(std::move(output));
  return description;
}

test_support::ml::Outputs runFused(const MultilingualLayout& layout, const StreamingScript& script, Fused kind,
                                   const pml::FeatureProvider& inputs) {
  const int token = lastTokenOf(inputs);
  const Frame frame = kind == Fused::projection ? stepFrame(requireInput(inputs, "encoder_proj"), "fused projection")
                                                : stepFrame(requireInput(inputs, "encoder"), "fused encoder");
  PredictorStep step = predictorStep(token, requireInput(inputs, "h_in"), requireInput(inputs, "c_in"));
  test_support::ml::Outputs outputs{{"h_out", step.hOut}, {"c_out", step.cOut}};
  if (kind == Fused::argmax) {
    outputs.emplace("token_id", int32Scalar(script.decide(frame.code, token, frame.prompt).token, {1, 1, 1}));
  } else {
    outputs.emplace("logits", logitsFor(layout, script, frame, token));
  }
  return outputs;
}

pml::ModelDescription batchedDescription(const MultilingualLayout& layout) {
  const std::int64_t k = layout.batchFrames;
  pml::FeatureDescription input;
  switch (layout.batchInput) {
    case MultilingualLayout::BatchInput::fixed:
      input = fixedArray("encoder_proj", {1, k, kProjection}, pml::DataType::float32);
      break;
    case MultilingualLayout::BatchInput::flexible: {
      pml::ShapeConstraint rows;
      rows.type = pml::ShapeConstraint::Type::range;
      rows.sizeRangeForDimension = {{1, 1}, {1, -1}, {kProjection, kProjection}};
      input = pml::FeatureDescription::array("encoder_proj", {1, -1, kProjection}, pml::DataType::float32, rows);
      break;
    }
    case MultilingualLayout::BatchInput::oneDimensional:
      input = fixedArray("encoder_proj", {k * kProjection}, pml::DataType::float32);
      break;
  }
  const bool fixed = layout.batchInput == MultilingualLayout::BatchInput::fixed;
  pml::ModelDescription description;
  description.inputs = {input, fixedArray("decoder", {1, kProjection, 1}, pml::DataType::float32)};
  description.outputs = {fixedArray("logits", {1, fixed ? k : -1, 1, scoreCount(layout)}, pml::DataType::float32)};
  return description;
}

test_support::ml::Outputs runBatched(const MultilingualLayout& layout, const StreamingScript& script,
                                     const pml::FeatureProvider& inputs) {
  const pml::MultiArray projection = requireInput(inputs, "encoder_proj");
  if (projection.shape().size() != 3) fail("batched joint: encoder_proj is " + projection.debugDescription());
  const int lastToken = tokenOfDecoderInput(inputs);
  const std::int64_t rows = projection.shape()[1];
  const std::int64_t width = projection.shape()[2];
  const std::int64_t count = scoreCount(layout);
  pml::MultiArray logits = pml::MultiArray::make({1, rows, 1, count}, pml::DataType::float32);
  for (std::int64_t k = 0; k < rows; ++k) {
    const Frame frame = readFrame(projection, k * width, 1, width, "batched projection");  // logical row-major index
    writeScores(layout, script.decide(frame.code, lastToken, frame.prompt), logits.dataAs<float>() + k * count);
  }
  return {{"logits", logits}};
}

}  // namespace multilingual_fakes
}  // namespace

std::map<std::int64_t, std::string> MultilingualLayout::defaultVocabulary() {
  using namespace multilingual_ids;
  return {{kUnknown, "<unk>"},
          {kTagEn, "<en>"},
          {kTagDe, "<de>"},
          {kTagFr, "<fr>"},
          {kTagEs, "<es>"},
          {kHello, kMark + "hello"},
          {kWorld, kMark + "world"},
          {kGuten, kMark + "Guten"},
          {kTag, kMark + "Tag"},
          {kBonjour, kMark + "bonjour"},
          {kLe, kMark + "le"},
          {kMonde, kMark + "monde"},
          {kHola, kMark + "hola"},
          {kMundo, kMark + "mundo"},
          {kPeriod, "."},
          {kComma, ","},
          {kMarkOnly, kMark},
          {17, "a"},
          {18, "b"},
          {19, "c"},
          {20, kMark + "the"},
          {21, kMark + "cat"},
          {22, kMark + "Paris"},
          {23, kMark + "paris"},
          {24, kMark + "m"},
          {25, kMark + "ma"},
          {26, kMark + "mar"},
          {27, "i"},
          {28, "gold"},
          {29, "\xE6\x9D\xB1"},
          {30, "\xE4\xBA\xAC"},
          {kTagPt, "<pt>"},
          {kBlank, "<blank>"}};
}

const std::vector<std::string>& SyntheticMultilingualModels::roles() {
  static const std::vector<std::string> all = {encoderRole,
                                               statefulEncoderRole,
                                               decoderRole,
                                               jointRole,
                                               decoderJointRole,
                                               decoderJointArgmaxRole,
                                               decoderJointNoEncProjRole,
                                               jointBatchedRole};
  return all;
}

SyntheticMultilingualModels::SyntheticMultilingualModels(StreamingScript script, MultilingualLayout layout)
    : StreamingModelKit("multilingual"),
      layout_(std::move(layout)),
      script_(std::make_shared<const StreamingScript>(std::move(script))) {
  namespace fakes = multilingual_fakes;
  if (script_->blankId() != layout_.vocabSize) {
    throw std::invalid_argument("The script's blank must be the vocabulary size " + std::to_string(layout_.vocabSize));
  }
  if (layout_.chunkMelFrames < 8 || layout_.chunkMelFrames % 8 != 0 || layout_.preEncodeCache < 0 ||
      layout_.encoderDim < 3 || layout_.numPrompts > fakes::kMostPrompts || layout_.batchFrames < 1) {
    throw std::invalid_argument("Synthetic multilingual layout out of range");
  }
  // The models may outlive this object inside copied model handles, so they
  // own what they read.
  const auto shared = std::make_shared<const MultilingualLayout>(layout_);
  for (const bool stateful : {false, true}) {
    addModel(stateful ? statefulEncoderRole : encoderRole, fakes::encoderDescription(layout_, stateful),
             [shared, stateful](const pml::FeatureProvider& in, auto& context) {
               return fakes::runEncoder(*shared, stateful, in, context);
             });
  }
  addModel(decoderRole, fakes::decoderDescription(layout_),
           [](const pml::FeatureProvider& in, auto&) { return fakes::runDecoder(in); });
  addModel(jointRole, fakes::jointDescription(layout_),
           [shared, script = script_](const pml::FeatureProvider& in, auto&) {
             return fakes::runJoint(*shared, *script, in);
           });
  const std::pair<const std::string*, fakes::Fused> fused[] = {{&decoderJointRole, fakes::Fused::logits},
                                                               {&decoderJointArgmaxRole, fakes::Fused::argmax},
                                                               {&decoderJointNoEncProjRole, fakes::Fused::projection}};
  for (const auto& [role, kind] : fused) {
    addModel(*role, fakes::fusedDescription(layout_, kind),
             [shared, script = script_, kind = kind](const pml::FeatureProvider& in, auto&) {
               return fakes::runFused(*shared, *script, kind, in);
             });
  }
  addModel(jointBatchedRole, fakes::batchedDescription(layout_),
           [shared, script = script_](const pml::FeatureProvider& in, auto&) {
             return fakes::runBatched(*shared, *script, in);
           });
}

std::string SyntheticMultilingualModels::fileStem(const std::string& role) {
  return role == statefulEncoderRole ? encoderRole : role;
}

pml::MultiArray SyntheticMultilingualModels::encodedFor(const std::vector<int>& codes, int promptId,
                                                        std::int64_t frames) const {
  return multilingual_fakes::framesFor(codes, promptId, {1, layout_.encoderDim, frames}, 2);
}

pml::MultiArray SyntheticMultilingualModels::projectionFor(const std::vector<int>& codes, int promptId,
                                                           std::int64_t frames) const {
  return multilingual_fakes::framesFor(codes, promptId, {1, frames, multilingual_fakes::kProjection}, 1);
}

std::string SyntheticMultilingualModels::metadataJson() const {
  nlohmann::json prompts = nlohmann::json::object();
  for (const auto& [code, id] : layout_.promptDictionary) prompts[code] = id;
  const nlohmann::json metadata = {{"sample_rate", 16000},
                                   {"mel_features", layout_.melFeatures},
                                   {"chunk_mel_frames", layout_.chunkMelFrames},
                                   {"chunk_ms", layout_.chunkMs()},
                                   {"pre_encode_cache", layout_.preEncodeCache},
                                   {"total_mel_frames", layout_.totalMelFrames()},
                                   {"vocab_size", layout_.vocabSize},
                                   {"blank_idx", layout_.vocabSize},
                                   {"encoder_dim", layout_.encoderDim},
                                   {"decoder_hidden", layout_.decoderHidden},
                                   {"decoder_layers", layout_.decoderLayers},
                                   {"cache_channel_shape", layout_.cacheChannelShape},
                                   {"cache_time_shape", layout_.cacheTimeShape},
                                   {"num_prompts", layout_.numPrompts},
                                   {"default_prompt_id", layout_.defaultPromptId},
                                   {"prompt_dictionary", prompts},
                                   {"lang_tag_token_ids", layout_.langTagTokenIds}};
  return platform::sys::dumpJson(metadata, 2);
}

std::string SyntheticMultilingualModels::tokenizerJson() const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [id, piece] : layout_.vocabulary) json[std::to_string(id)] = piece;
  return platform::sys::dumpJson(json);
}

std::filesystem::path SyntheticMultilingualModels::install(const std::filesystem::path& folder,
                                                           const MultilingualInstall& what) const {
  std::filesystem::create_directories(folder);
  for (const std::string& role : what.bundles) writeBundle(folder, fileStem(role) + ".mlmodelc", role);
  for (const std::string& role : what.packages) writePackage(folder, fileStem(role) + ".mlpackage", role);
  if (what.metadata) std::ofstream(folder / "metadata.json") << metadataJson();
  if (what.tokenizer) std::ofstream(folder / "tokenizer.json") << tokenizerJson();
  return folder;
}

std::filesystem::path SyntheticMultilingualModels::installVariant(const std::filesystem::path& root,
                                                                  const std::string& family,
                                                                  const MultilingualInstall& what) const {
  return install(root / family / (std::to_string(layout_.chunkMs()) + "ms"), what);
}

}  // namespace test_support::streaming
