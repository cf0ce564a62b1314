#include "test_support/streaming/streaming_model_kit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <time.h>

#include "platform/ml/ml_error.h"
#include "test_support/audio/tone_codes.h"

namespace test_support::streaming {

namespace {

std::atomic<int> kitCounter{0};

// CPU time of the calling thread: unlike wall time it leaves out the time the
// thread waits for a core, so figures taken on a loaded machine hold.
std::int64_t threadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

StreamingModelKit::StreamingModelKit(const std::string& family)
    : prefix_("synthetic-" + family + "-" + std::to_string(++kitCounter) + "-") {}

StreamingModelKit::~StreamingModelKit() {
  for (const auto& [role, entry] : models_) test_support::ml::unregisterModel(prefix_ + role);
}

void StreamingModelKit::addModel(const std::string& role, pml::ModelDescription description,
                                 test_support::ml::PredictFunction predict) {
  auto timed = [timing = timing_, predict = std::move(predict)](const pml::FeatureProvider& inputs,
                                                                test_support::ml::CallContext& context) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cpuStart = threadCpuNanoseconds();
    if (const std::int64_t cost = timing->costMicroseconds.load(); cost > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(cost));
    }
    auto outputs = predict(inputs, context);
    timing->cpuNanoseconds += threadCpuNanoseconds() - cpuStart;
    timing->nanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return outputs;
  };
  auto program = std::make_shared<test_support::ml::ProgrammaticModel>(std::move(description), std::move(timed));
  test_support::ml::registerModel(prefix_ + role, program);
  pml::ModelConfiguration configuration;
  configuration.computeUnits = pml::ComputeUnits::cpuOnly;
  pml::Model model = pml::Model::load(
      test_support::ml::writeBundle(bundles_.path(), role + ".mlmodelc", prefix_ + role), configuration);
  models_.insert_or_assign(role, Entry{std::move(program), std::move(model)});
}

const pml::Model& StreamingModelKit::model(const std::string& role) const { return models_.at(role).model; }

test_support::ml::ProgrammaticModel& StreamingModelKit::program(const std::string& role) const {
  return *models_.at(role).program;
}

std::filesystem::path StreamingModelKit::writeBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                                     const std::string& role) const {
  if (!hasModel(role)) throw std::out_of_range("The kit has no model " + role);
  return test_support::ml::writeBundle(folder, bundleName, prefix_ + role);
}

std::filesystem::path StreamingModelKit::writePackage(const std::filesystem::path& folder,
                                                      const std::string& packageName, const std::string& role) const {
  if (!hasModel(role)) throw std::out_of_range("The kit has no model " + role);
  return test_support::ml::writePackage(folder, packageName, prefix_ + role);
}

void StreamingModelKit::setCost(std::chrono::microseconds cost) {
  for (const auto& [role, entry] : models_) entry.program->setCost(cost);
}

void StreamingModelKit::setTimedCost(std::chrono::microseconds cost) { timing_->costMicroseconds = cost.count(); }

double StreamingModelKit::timeInPredictions() const { return static_cast<double>(timing_->nanoseconds.load()) * 1e-9; }

double StreamingModelKit::cpuTimeInPredictions() const {
  return static_cast<double>(timing_->cpuNanoseconds.load()) * 1e-9;
}

void StreamingModelKit::resetTimeInPredictions() {
  timing_->nanoseconds = 0;
  timing_->cpuNanoseconds = 0;
}

void StreamingModelKit::setRecordCalls(bool record) {
  for (const auto& [role, entry] : models_) entry.program->setRecordCalls(record);
}

void StreamingModelKit::setRecordValues(bool record) {
  for (const auto& [role, entry] : models_) entry.program->setRecordValues(record);
}

pml::MultiArray countedCache(const pml::MultiArray& cache) {
  pml::MultiArray next = cache.clone();
  if (next.count() > 0) next.setValue(0, cache.value(0) + 1.0);
  return next;
}

pml::MultiArray requireInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic model: no input ") + name);
  return array;
}

pml::MultiArray int32Scalar(std::int32_t value, const pml::Shape& shape) {
  pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::int32);
  array.setValue(0, value);
  return array;
}

pml::MultiArray encoderOutputForCodes(const std::vector<int>& codes, std::int64_t hidden, std::int64_t frames,
                                      bool padded) {
  const pml::Shape shape{1, hidden, frames};
  pml::Strides strides = pml::MultiArray::denseStrides(shape);
  if (padded) {
    const std::int64_t row = (frames + 15) / 16 * 16 + 16;
    strides = {hidden * row, row, 1};
  }
  pml::MultiArray array = pml::MultiArray::make(shape, pml::DataType::float32, strides);
  float* data = array.dataAs<float>();
  for (std::int64_t f = 0; f < frames && f < static_cast<std::int64_t>(codes.size()); ++f) {
    const auto code = static_cast<float>(codes[static_cast<std::size_t>(f)]);
    for (std::int64_t k = 0; k < hidden; ++k) data[k * strides[1] + f * strides[2]] = code;
  }
  return array;
}

std::vector<int> codesFromMelInput(const pml::MultiArray& mel, std::int64_t validMelFrames, int frameSamples,
                                   std::int64_t encoderFrames, bool normalized) {
  if (mel.shape().size() != 3) {
    throw pml::MLError(pml::MLError::Code::featureType, "Synthetic encoder: mel is " + mel.debugDescription());
  }
  const pml::MultiArray dense =
      mel.dataType() == pml::DataType::float32 && mel.isContiguous() ? mel : mel.converted(pml::DataType::float32);
  const std::int64_t bands = dense.shape()[1];
  const std::int64_t frames = dense.shape()[2];
  return test_support::audio::toneCodesFromMel(
      dense.dataAs<const float>(), bands, std::clamp<std::int64_t>(validMelFrames, 0, frames), frames, 1, frameSamples,
      encoderFrames, normalized ? test_support::audio::MelScaling::normalized : test_support::audio::MelScaling::raw);
}

PredictorStep predictorStep(std::int32_t target, const pml::MultiArray& hIn, const pml::MultiArray& cIn) {
  pml::MultiArray hOut = hIn.clone();
  pml::MultiArray cOut = cIn.clone();
  const std::int64_t layers = hIn.shape().empty() ? 1 : hIn.shape()[0];
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::int64_t first = hOut.count() / layers * layer;
    hOut.setValue(first, hIn.value(first) + 1.0);
    cOut.setValue(first, target);
  }
  return {hOut, cOut};
}

int predictorRuns(const pml::MultiArray& hState) { return static_cast<int>(std::lround(hState.value(0))); }

namespace {

int agreedValue(const pml::MultiArray& step, const char* what) {
  const double first = step.value(0);
  if (step.value(step.count() - 1) != first) {
    throw pml::MLError(pml::MLError::Code::predictionFailed,
                       std::string("Synthetic joint: ") + what + " step values disagree");
  }
  return static_cast<int>(std::lround(first));
}

}  // namespace

int codeOfEncoderStep(const pml::MultiArray& encoderStep) { return agreedValue(encoderStep, "encoder"); }
int tokenOfDecoderStep(const pml::MultiArray& decoderStep) { return agreedValue(decoderStep, "decoder"); }

}  // namespace test_support::streaming
