#include "test_support/supertonic3/synthetic_supertonic3.h"

#include <algorithm>
#include <functional>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "platform/ml/ml_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/hub/fixture_hub.h"

namespace test_support::supertonic3 {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace names = kestrelvox::ModelNames::Supertonic3;
using test_support::ml::Outputs;

namespace {

std::atomic<int> kitCounter{0};

constexpr std::int64_t textLength = 128;
constexpr std::int64_t channels = 144;
constexpr std::int64_t samplesPerFrame = 3072;
constexpr std::int64_t indexerSize = 0x3100;

// The values of an input array in logical order; a dense float32 array is
// read in place.
class Input {
 public:
  Input(const pml::FeatureProvider& inputs, const char* name) {
    const auto value = inputs.featureValue(name);
    array_ = value ? value->multiArrayValue() : pml::MultiArray();
    if (!array_) {
      throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic Supertonic-3: no input ") + name);
    }
    if (array_.dataType() == pml::DataType::float32 && array_.isContiguous()) {
      data_ = array_.dataAs<const float>();
    } else {
      copy_ = array_.toFloatVector();
      data_ = copy_.data();
    }
  }
  const float* data() const { return data_; }
  std::int64_t count() const { return array_.count(); }
  std::int64_t dimension(std::size_t index) const {
    const pml::Shape& shape = array_.shape();
    if (shape.size() <= index) {
      throw pml::MLError(pml::MLError::Code::featureType, "Synthetic Supertonic-3: shape " + pml::formatShape(shape));
    }
    return shape[index];
  }

 private:
  pml::MultiArray array_;
  std::vector<float> copy_;
  const float* data_ = nullptr;
};

pml::MultiArray zeros(const pml::Shape& shape) { return pml::MultiArray::make(shape, pml::DataType::float32); }

pml::FeatureDescription fixed(const std::string& name, pml::Shape shape, pml::DataType type = pml::DataType::float32) {
  return pml::FeatureDescription::array(name, std::move(shape), type);
}

// [1, channels, frames] with any number of frames, or exactly `frames`.
pml::FeatureDescription frames(const std::string& name, std::int64_t rows, std::optional<std::int64_t> length) {
  if (length) return fixed(name, {1, rows, *length});
  pml::ShapeConstraint constraint;
  constraint.type = pml::ShapeConstraint::Type::range;
  constraint.sizeRangeForDimension = {{0, 1}, {rows, rows}, {0, -1}};
  return pml::FeatureDescription::array(name, {1, rows, 1}, pml::DataType::float32, constraint);
}

using Stage = std::function<Outputs(SyntheticSupertonic3::State&, const pml::FeatureProvider&)>;

Outputs durationPredictor(SyntheticSupertonic3::State& state, const pml::FeatureProvider& in) {
  Input(in, "text_ids");
  const Input mask(in, "text_mask");
  Input(in, "style_dp");
  float seconds = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!state.durations.empty()) {
      seconds = state.durations.front();
      state.durations.pop_front();
    } else {
      float positions = 0;
      for (std::int64_t i = 0; i < mask.count(); ++i) positions += mask.data()[i];
      seconds = 0.06f * positions;
    }
  }
  pml::MultiArray duration = zeros({1});
  duration.dataAs<float>()[0] = seconds;
  return {{"duration", duration}};
}

Outputs textEncoder(SyntheticSupertonic3::State&, const pml::FeatureProvider& in) {
  const Input ids(in, "text_ids");
  Input(in, "text_mask");
  Input(in, "style_ttl");
  pml::MultiArray embedding = zeros({1, 256, textLength});
  std::copy_n(ids.data(), std::min(ids.count(), textLength), embedding.dataAs<float>());
  return {{"text_emb", embedding}};
}

Outputs vectorEstimator(SyntheticSupertonic3::State& state, const pml::FeatureProvider& in) {
  const Input latent(in, "noisy_latent");
  const Input mask(in, "latent_mask");
  const Input step(in, "current_step");
  const Input total(in, "total_step");
  Input(in, "text_emb");
  Input(in, "style_ttl");
  Input(in, "text_mask");
  const std::int64_t rows = latent.dimension(1);
  const std::int64_t length = latent.dimension(2);
  if (mask.count() != length) throw pml::MLError(pml::MLError::Code::featureType, "Synthetic Supertonic-3: mask");
  float amplitude = 0;
  {
    std::lock_guard lock(state.mutex);
    amplitude = state.amplitude;
  }
  const float remaining = total.data()[0] - step.data()[0];
  pml::MultiArray out = zeros({1, rows, length});
  float* denoised = out.dataAs<float>();
  const float* x = latent.data();
  for (std::int64_t c = 0; c < rows; ++c) {
    for (std::int64_t t = 0; t < length; ++t) {
      const std::int64_t i = c * length + t;
      const float target = (c == 0 ? amplitude : 0.001f * static_cast<float>(c)) * mask.data()[t];
      denoised[i] = x[i] + (target - x[i]) / remaining;
    }
  }
  return {{"denoised_latent", out}};
}

Outputs vocoder(SyntheticSupertonic3::State&, const pml::FeatureProvider& in) {
  const Input latent(in, "latent");
  const std::int64_t length = latent.dimension(2);
  pml::MultiArray wav = zeros({1, samplesPerFrame * length});
  float* out = wav.dataAs<float>();
  for (std::int64_t t = 0; t < length; ++t) {
    std::fill_n(out + t * samplesPerFrame, samplesPerFrame, latent.data()[t]);
  }
  return {{"wav", wav}};
}

struct StageKind {
  pml::ModelDescription description;
  Stage run;
};

StageKind stageFor(const std::string& bundle) {
  const auto textIds = fixed("text_ids", {1, textLength}, pml::DataType::int32);
  const auto textMask = fixed("text_mask", {1, 1, textLength});
  const auto styleTtl = fixed("style_ttl", {1, 50, 256});
  pml::ModelDescription d;
  if (bundle == names::durationPredictorFile) {
    d.inputs = {textIds, textMask, fixed("style_dp", {1, 8, 16})};
    d.outputs = {fixed("duration", {1})};
    return {d, durationPredictor};
  }
  if (bundle == names::textEncoderFile) {
    d.inputs = {textIds, textMask, styleTtl};
    d.outputs = {fixed("text_emb", {1, 256, textLength})};
    return {d, textEncoder};
  }
  if (bundle == names::vocoderFile) {
    d.inputs = {frames("latent", channels, std::nullopt)};
    d.outputs = {fixed("wav", {})};
    return {d, vocoder};
  }
  // A vector estimator; the bucket models have their length in the name.
  std::optional<std::int64_t> bucket;
  for (const int b : names::aneBuckets) {
    if (bundle.find("_L" + std::to_string(b) + "_") != std::string::npos) bucket = b;
  }
  d.inputs = {frames("noisy_latent", channels, bucket), fixed("text_emb", {1, 256, textLength}), styleTtl,
              frames("latent_mask", 1, bucket), textMask, fixed("current_step", {1}), fixed("total_step", {1})};
  d.outputs = {fixed("denoised_latent", {})};
  return {d, vectorEstimator};
}

std::string modelName(const std::string& prefix, const std::string& bundle) {
  std::string name = prefix + bundle.substr(0, bundle.size() - std::string(".mlmodelc").size());
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

std::string component(std::int64_t rows, std::int64_t columns, int seed) {
  std::string text = R"({"data":[[)";
  for (std::int64_t r = 0; r < rows; ++r) {
    text += r ? ",[" : "[";
    for (std::int64_t c = 0; c < columns; ++c) {
      if (c) text += ",";
      text += std::to_string((r * columns + c + seed) % 100) + "e-3";
    }
    text += "]";
  }
  return text + R"(]],"dims":[1,)" + std::to_string(rows) + "," + std::to_string(columns) + R"(],"type":"float32"})";
}

}  // namespace

const std::set<std::string>& SyntheticSupertonic3::bundleNames() {
  static const std::set<std::string> bundles = [] {
    std::set<std::string> set{names::textEncoderFile, names::durationPredictorFile, names::vocoderFile,
                              names::vectorEstimatorFile};
    for (const auto q : kestrelvox::allSupertonic3Quantizations) {
      const std::string raw(kestrelvox::rawValue(q));
      set.insert(names::vectorEstimatorFileFor(raw, std::nullopt));
      for (const int bucket : names::aneBuckets) set.insert(names::vectorEstimatorFileFor(raw, bucket));
    }
    return set;
  }();
  return bundles;
}

SyntheticSupertonic3::SyntheticSupertonic3()
    : prefix_("synthetic-supertonic3-" + std::to_string(++kitCounter) + "-") {
  for (const std::string& bundle : bundleNames()) {
    StageKind stage = stageFor(bundle);
    auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
        stage.description, state_->clock.timed([state = state_, run = stage.run](const pml::FeatureProvider& in,
                                                                                 auto&) { return run(*state, in); }));
    test_support::ml::registerModel(modelName(prefix_, bundle), program);
    programs_.emplace(bundle, program);
  }
}

SyntheticSupertonic3::~SyntheticSupertonic3() {
  for (const auto& [bundle, program] : programs_) test_support::ml::unregisterModel(modelName(prefix_, bundle));
}

void SyntheticSupertonic3::scriptDurations(std::vector<float> seconds) {
  std::lock_guard lock(state_->mutex);
  state_->durations.assign(seconds.begin(), seconds.end());
}

void SyntheticSupertonic3::setAmplitude(float amplitude) {
  std::lock_guard lock(state_->mutex);
  state_->amplitude = amplitude;
}

test_support::ml::ProgrammaticModel& SyntheticSupertonic3::program(const std::string& bundleName) const {
  return *programs_.at(bundleName);
}

std::chrono::nanoseconds SyntheticSupertonic3::predictTime() const { return state_->clock.total(); }

void SyntheticSupertonic3::resetPredictTime() { state_->clock.reset(); }

void SyntheticSupertonic3::setRecordCalls(bool record) {
  for (const auto& [bundle, program] : programs_) program->setRecordCalls(record);
}

std::string SyntheticSupertonic3::configJson() { return kestrelvox::Supertonic3Config::defaults().encode(); }

std::string SyntheticSupertonic3::unicodeIndexerJson() {
  std::string text = "[";
  for (std::int64_t v = 0; v < indexerSize; ++v) {
    if (v) text += ",";
    text += std::to_string(v);
  }
  return text + "]";
}

std::string SyntheticSupertonic3::voiceStyleJson(kestrelvox::Supertonic3Voice voice) {
  const int seed = static_cast<int>(voice) * 7;
  return R"({"style_ttl":)" + component(50, 256, seed) + R"(,"style_dp":)" + component(8, 16, seed) + "}";
}

kestrelvox::Supertonic3VoiceStyle SyntheticSupertonic3::plainStyle() {
  return {"M1", std::vector<float>(12800, 0.1f), {1, 50, 256}, std::vector<float>(128, 0.2f), {1, 8, 16}};
}

void SyntheticSupertonic3::install(const fs::path& folder, const std::set<std::string>& bundles,
                                   bool companions) const {
  for (const std::string& bundle : bundles) {
    if (bundle.ends_with(".mlmodelc")) test_support::ml::writeBundle(folder, bundle, modelName(prefix_, bundle));
  }
  if (companions) {
    writeTextFile(folder / names::configFile, configJson());
    writeTextFile(folder / names::unicodeIndexerFile, unicodeIndexerJson());
  }
}

void SyntheticSupertonic3::serve(test_support::FixtureHub& hub,
                                 const std::vector<kestrelvox::Supertonic3Voice>& voices) const {
  test_support::TemporaryDirectory staging;
  install(staging.path());
  for (const auto voice : voices) writeTextFile(staging / kestrelvox::fileName(voice), voiceStyleJson(voice));
  hub.addFolder(kestrelvox::Repo::supertonic3.remotePath(), staging.path());
}

}  // namespace test_support::supertonic3
