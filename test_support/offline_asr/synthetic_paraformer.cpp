#include "test_support/offline_asr/synthetic_paraformer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/ml/ml_error.h"

namespace test_support::offline_asr {

namespace pml = platform::ml;

namespace {

constexpr std::int64_t kEncoderWidth = 512;
constexpr std::int64_t kDecoderFrames = 512;
constexpr std::int64_t kDecoderTokens = 128;
constexpr float kParaformerPeak = 10.0f;
const char* const kParaformerModelNames[] = {"preprocessor", "encoder", "cif", "decoder"};

std::atomic<int> paraformerCounter{0};

pml::ModelDescription describeParaformerModel(std::vector<const char*> inputs, const char* output) {
  pml::ModelDescription d;
  for (const char* name : inputs) d.inputs.push_back(pml::FeatureDescription::array(name, {}, pml::DataType::float32));
  d.outputs.push_back(pml::FeatureDescription::array(output, {}, pml::DataType::float32));
  return d;
}

// The first `frames` entries of `array` along dimension 1.
pml::MultiArray shortenedAlongFrames(const pml::MultiArray& array, std::int64_t frames) {
  pml::Shape shape = array.shape();
  const std::int64_t kept = std::clamp<std::int64_t>(frames, 0, shape[1]);
  std::int64_t inner = 1;
  for (std::size_t d = 2; d < shape.size(); ++d) inner *= shape[d];
  shape[1] = kept;
  pml::MultiArray cut = pml::MultiArray::make(shape, array.dataType());
  for (std::int64_t i = 0; i < kept * inner; ++i) cut.setValue(i, array.value(i));
  return cut;
}

test_support::ml::Outputs finishParaformerOutput(SyntheticParaformer::Knobs& knobs, const std::string& name,
                                                 pml::MultiArray array) {
  std::lock_guard lock(knobs.mutex);
  if (const auto found = knobs.shortened.find(name); found != knobs.shortened.end()) {
    array = shortenedAlongFrames(array, found->second);
  }
  return {{name, array}};
}

test_support::ml::Outputs runParaformerEncoder(SyntheticParaformer::Knobs& knobs, const pml::FeatureProvider& inputs) {
  const pml::MultiArray speech = requiredInput(inputs, "speech");
  requiredInput(inputs, "speech_lengths");
  const std::int64_t bucket = speech.shape().size() == 3 ? speech.shape()[1] : 0;
  const std::vector<int> codes = codesOfFrames(speech, bucket);
  pml::DataType type = pml::DataType::float32;
  {
    std::lock_guard lock(knobs.mutex);
    type = knobs.encoderType;
  }
  pml::MultiArray encOut = pml::MultiArray::make({1, bucket, kEncoderWidth}, pml::DataType::float32);
  float* out = encOut.dataAs<float>();
  for (std::int64_t i = 0; i < bucket; ++i) {
    std::fill(out + i * kEncoderWidth, out + (i + 1) * kEncoderWidth,
              static_cast<float>(codes[static_cast<std::size_t>(i)]));
  }
  return finishParaformerOutput(knobs, "enc_out", type == pml::DataType::float32 ? encOut : encOut.converted(type));
}

test_support::ml::Outputs runParaformerCif(SyntheticParaformer::Knobs& knobs, const pml::FeatureProvider& inputs) {
  const pml::MultiArray encOut = requiredInput(inputs, "enc_out");
  const std::int64_t frames = encOut.shape().size() == 3 ? encOut.shape()[1] : 0;
  std::vector<float> alphas(static_cast<std::size_t>(frames), 0.0f);
  SyntheticParaformer::AlphaScript script{};
  std::optional<std::vector<float>> fixed;
  {
    std::lock_guard lock(knobs.mutex);
    script = knobs.script;
    fixed = knobs.alphas;
  }
  if (fixed) {
    std::copy_n(fixed->begin(), std::min(fixed->size(), alphas.size()), alphas.begin());
  } else {
    int previous = 0;
    std::int64_t runStart = 0;
    for (std::int64_t i = 0; i < frames; ++i) {
      const auto code = static_cast<int>(std::lround(encOut.value({0, i, 0})));
      if (code != 0 && code != previous) runStart = i;
      if (code != 0) {
        const std::int64_t inRun = i - runStart;
        if (script == SyntheticParaformer::AlphaScript::firstFrame) {
          alphas[static_cast<std::size_t>(i)] = inRun == 0 ? 1.0f : 0.0f;
        } else if (inRun < 2) {
          alphas[static_cast<std::size_t>(i)] = 0.5f;
        }
      }
      previous = code;
    }
  }
  return finishParaformerOutput(knobs, "alphas", test_support::ml::makeFloatArray({1, frames}, alphas));
}

test_support::ml::Outputs runParaformerDecoder(SyntheticParaformer::Knobs& knobs, int vocabularySize,
                                               const pml::FeatureProvider& inputs) {
  const pml::MultiArray enc = requiredInput(inputs, "enc");
  const pml::MultiArray ac = requiredInput(inputs, "ac");
  requiredInput(inputs, "elen");
  const auto tokens = static_cast<std::int64_t>(requiredInput(inputs, "tn").value(0));
  if (enc.shape() != pml::Shape{1, kDecoderFrames, kEncoderWidth} ||
      ac.shape() != pml::Shape{1, kDecoderTokens, kEncoderWidth}) {
    throw pml::MLError(
        pml::MLError::Code::featureType,
        "Synthetic Paraformer decoder: enc " + pml::formatShape(enc.shape()) + ", ac " + pml::formatShape(ac.shape()));
  }
  pml::MultiArray logits = pml::MultiArray::make({1, kDecoderTokens, vocabularySize}, pml::DataType::float32);
  float* out = logits.dataAs<float>();
  for (std::int64_t k = 0; k < kDecoderTokens; ++k) {
    int id = 0;
    if (k < tokens) id = static_cast<int>(std::lround(ac.value({0, k, 0})));
    if (id < 0 || id >= vocabularySize) id = 0;
    out[k * vocabularySize + id] = kParaformerPeak;
  }
  return finishParaformerOutput(knobs, "logits", logits);
}

}  // namespace

SyntheticParaformer::SyntheticParaformer(std::map<int, std::string> pieces)
    : vocabulary_(std::move(pieces)), prefix_("synthetic-paraformer-" + std::to_string(++paraformerCounter) + "-") {
  vocabulary_[0] = "<blank>";
  vocabulary_[1] = "<s>";
  vocabulary_[2] = "</s>";
  const int vocabularySize = vocabulary_.rbegin()->first + 1;
  auto knobs = knobs_;
  programs_[0] = std::make_shared<test_support::ml::ProgrammaticModel>(
      describeParaformerModel({"waveform"}, "features"), [knobs](const pml::FeatureProvider& in, auto&) {
        std::optional<std::int64_t> frames;
        {
          std::lock_guard lock(knobs->mutex);
          frames = knobs->frames;
        }
        return test_support::ml::Outputs{{"features", codedFeatures(in, frames.value_or(-1))}};
      });
  programs_[1] = std::make_shared<test_support::ml::ProgrammaticModel>(
      describeParaformerModel({"speech", "speech_lengths"}, "enc_out"),
      [knobs](const pml::FeatureProvider& in, auto&) { return runParaformerEncoder(*knobs, in); });
  programs_[2] = std::make_shared<test_support::ml::ProgrammaticModel>(
      describeParaformerModel({"enc_out"}, "alphas"),
      [knobs](const pml::FeatureProvider& in, auto&) { return runParaformerCif(*knobs, in); });
  programs_[3] = std::make_shared<test_support::ml::ProgrammaticModel>(
      describeParaformerModel({"enc", "elen", "ac", "tn"}, "logits"),
      [knobs, vocabularySize](const pml::FeatureProvider& in, auto&) {
        return runParaformerDecoder(*knobs, vocabularySize, in);
      });
  programs_[0]->setRecordValues(false);
  for (int m = 0; m < 4; ++m) test_support::ml::registerModel(prefix_ + kParaformerModelNames[m], programs_[m]);
}

SyntheticParaformer::~SyntheticParaformer() {
  for (const char* name : kParaformerModelNames) test_support::ml::unregisterModel(prefix_ + name);
}

void SyntheticParaformer::setAlphaScript(AlphaScript script) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->script = script;
}

void SyntheticParaformer::setAlphas(std::optional<std::vector<float>> alphas) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->alphas = std::move(alphas);
}

void SyntheticParaformer::setFeatureFrames(std::optional<std::int64_t> frames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->frames = frames;
}

void SyntheticParaformer::setEncoderOutputType(pml::DataType type) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->encoderType = type;
}

void SyntheticParaformer::shortenOutput(const std::string& name, std::int64_t frames) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->shortened.insert_or_assign(name, frames);
}

kestrelvox::ParaformerModels SyntheticParaformer::models() const {
  const char* bundles[] = {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                           "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc"};
  std::vector<pml::Model> loaded;
  for (int m = 0; m < 4; ++m) {
    loaded.push_back(pml::Model::load(
        test_support::ml::writeBundle(bundles_.path(), bundles[m], prefix_ + kParaformerModelNames[m])));
  }
  return {loaded[0], loaded[1], loaded[2], loaded[3],
          kestrelvox::TokenVocabulary(vocabulary_.begin(), vocabulary_.end())};
}

}  // namespace test_support::offline_asr
