#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/streaming/streaming_script.h"

// The machinery every synthetic streaming family shares: programmatic models
// registered under names unique to one kit (unregistered with it), bundles in
// the kit's own folder loaded through the model runtime, the time spent
// inside the models added up, and the fake pieces each family assembles its
// models from.
//
// Faults come from the programs behind the models (program(role)): failing
// calls, omitted outputs, float16 and strided outputs, a fixed cost per call.
namespace test_support::streaming {

namespace pml = platform::ml;

class StreamingModelKit {
 public:
  explicit StreamingModelKit(const std::string& family);
  virtual ~StreamingModelKit();
  StreamingModelKit(const StreamingModelKit&) = delete;
  StreamingModelKit& operator=(const StreamingModelKit&) = delete;

  // The loaded model and the program behind it. Throws std::out_of_range
  // for a role the family does not have.
  const pml::Model& model(const std::string& role) const;
  test_support::ml::ProgrammaticModel& program(const std::string& role) const;
  bool hasModel(const std::string& role) const { return models_.count(role) != 0; }

  // Writes `<folder>/<bundleName>`, a bundle that runs the role's model.
  std::filesystem::path writeBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                    const std::string& role) const;
  // Writes `<folder>/<packageName>`, a model package that compiles into a
  // bundle running the role's model.
  std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& packageName,
                                     const std::string& role) const;

  // Every prediction of every model takes at least `cost` (outside the time
  // counted below).
  void setCost(std::chrono::microseconds cost);
  // Every prediction sleeps `cost` inside the model's function, and the wall
  // time of each function (cost and work) is added up, so a benchmark can
  // tell time inside the models from the rest.
  void setTimedCost(std::chrono::microseconds cost);
  // Seconds spent inside the models' functions since construction or reset.
  double timeInPredictions() const;
  // The CPU time of the calling threads inside the same functions, the
  // figure to use on a loaded machine.
  double cpuTimeInPredictions() const;
  // Clears both.
  void resetTimeInPredictions();
  // Whether the programs keep a record of every call (default true) and of
  // every input's values (default true); long runs turn them off.
  void setRecordCalls(bool record);
  void setRecordValues(bool record);

 protected:
  // Registers `role`, wrapped in the time count, and loads it from a bundle
  // in the kit's folder with a CPU-only configuration.
  void addModel(const std::string& role, pml::ModelDescription description, test_support::ml::PredictFunction predict);

 private:
  struct Timing {
    std::atomic<std::int64_t> costMicroseconds{0};
    std::atomic<std::int64_t> nanoseconds{0};
    std::atomic<std::int64_t> cpuNanoseconds{0};
  };
  struct Entry {
    std::shared_ptr<test_support::ml::ProgrammaticModel> program;
    pml::Model model;
  };
  std::string prefix_;
  std::shared_ptr<Timing> timing_ = std::make_shared<Timing>();
  test_support::TemporaryDirectory bundles_;
  std::map<std::string, Entry> models_;
};

// ---- Pieces the families' fakes are made of ----

// A model description's array feature of a fixed shape, and one of any shape
// (outputs whose layouts vary, inputs a decoder may pass on unchanged).
inline pml::FeatureDescription fixedArray(const std::string& name, pml::Shape shape, pml::DataType type) {
  return pml::FeatureDescription::array(name, std::move(shape), type);
}
inline pml::FeatureDescription anyArray(const std::string& name, pml::DataType type = pml::DataType::float32) {
  return pml::FeatureDescription::array(name, {}, type);
}

// A fake encoder's cache update: a new copy of `cache` with 1 added to its
// first element, so the caches count the chunks they went through.
pml::MultiArray countedCache(const pml::MultiArray& cache);

// The array input `name`; throws MLError(missingFeature) when absent.
pml::MultiArray requireInput(const pml::FeatureProvider& inputs, const char* name);

// A new int32 array of `shape` whose first element holds `value`.
pml::MultiArray int32Scalar(std::int32_t value, const pml::Shape& shape = {1});

// Encoder output [1, hidden, frames] (float32) whose frame f holds codes[f]
// in every value (0 beyond the list); with `padded` its rows are padded so
// the array is not contiguous.
pml::MultiArray encoderOutputForCodes(const std::vector<int>& codes, std::int64_t hidden, std::int64_t frames,
                                      bool padded = false);

// The codes a fake encoder reads from a log-mel input [1, nMels, n] (any
// element type and strides), of encoder frames of `frameSamples` samples;
// mel frames at or beyond `validMelFrames` count as absent.
std::vector<int> codesFromMelInput(const pml::MultiArray& mel, std::int64_t validMelFrames, int frameSamples,
                                   std::int64_t encoderFrames, bool normalized);

// A fake LSTM predictor step: h_out is h_in with 1 added at its first element
// of every layer (so it counts the predictor's runs since the state was
// zeroed), c_out is c_in with the target in that element. Both are new arrays.
struct PredictorStep {
  pml::MultiArray hOut;
  pml::MultiArray cOut;
};
PredictorStep predictorStep(std::int32_t target, const pml::MultiArray& hIn, const pml::MultiArray& cIn);
// How many predictor runs a state made by predictorStep counts.
int predictorRuns(const pml::MultiArray& hState);

// The frame code carried by an encoder step and the last token carried by a
// decoder step (their first values). Throws MLError(predictionFailed) when
// their last values disagree with the first, so a step copied with the wrong
// stride or from the wrong time step fails loudly.
int codeOfEncoderStep(const pml::MultiArray& encoderStep);
int tokenOfDecoderStep(const pml::MultiArray& decoderStep);

}  // namespace test_support::streaming
