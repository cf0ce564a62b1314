#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/program/operation_kernel.h"
#include "platform/ml/program/program.h"
#include "platform/ml/program/value.h"

namespace platform::ml::program {

struct ExecutionLimits {
  // Iterations one while_loop may run; past them the prediction fails rather
  // than spinning forever.
  std::int64_t maxLoopIterations = 1'000'000;
};

// One function of a program, bound for execution. Made once at load: every
// value gets its run-time element type and declared shape, constants and
// every operation whose operands are all constant (the constexpr_*
// decompressions among them) are evaluated, and each remaining operation is
// resolved to a kernel pointer with operand slots. Running it then walks the
// steps in order; it shares nothing mutable between runs, so several threads
// may run one function at once.
class ExecutableFunction {
 public:
  struct Port {
    std::string name;
    Slot slot = 0;
    ElementType type = ElementType::fp32;  // run-time element type
    const Type* declared = nullptr;  // for a state, the tensor it holds
    bool isState = false;
  };


  // Binds `functionName` of `program`. Throws ProgramError with the location
  // of the operation at fault: unsupported (an operation, element type or
  // parameter this runtime does not handle) or corrupt (a program that
  // cannot be right, such as a constant computation that fails).
  static std::shared_ptr<const ExecutableFunction> compile(std::shared_ptr<const Program> program,
                                                           const std::string& functionName,
                                                           std::stop_token stop = {}, ExecutionLimits limits = {});

  const Function& function() const { return *function_; }
  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& outputs() const { return outputs_; }
  // Number of operations left to run per prediction (after folding).
  std::size_t stepCount() const { return steps_.size(); }

  // Runs the function on `inputs` (in argument order). Each input must have
  // its argument's element type and rank, with the declared size in every
  // fixed dimension. A state argument is the state's own memory: the
  // program's state operations read and write it in place. `destinations` (empty, or one per output) names memory
  // an output is written into when its element type and count match; the
  // returned value then points there. Throws MLError (featureType for bad
  // inputs, predictionFailed naming the operation that failed) and
  // platform::sys::CancellationError when `stop` is requested between
  // operations.
  std::vector<TensorValue> run(std::vector<TensorValue> inputs,
                               std::span<const std::optional<OutputDestination>> destinations = {},
                               std::stop_token stop = {}) const;

 private:
  class Binder;

  ExecutableFunction() = default;
  void fuseSteps();
  // The step after `at` that alone reads its one result and may be merged
  // into it (one plain output, nothing captured), or steps_.size().
  std::size_t soleConsumer(std::size_t at, const std::vector<std::uint32_t>& readers) const;
  void fuseChain(std::size_t at, const OpDef& def, const std::vector<std::uint32_t>& readers);
  // Transposes read in place by the one step that reads them (a matrix
  // product) are dropped.
  void foldTransposes();
  void planLifetimes();
  struct MemoryPlan;
  // The memory plan for these input shapes, or null before one is made.
  std::shared_ptr<MemoryPlan> memoryPlanFor(const std::vector<Dims>& shapes) const;
  void addMemoryPlan(const std::vector<Dims>& shapes, const MemoryRecord& record) const;

  std::shared_ptr<const Program> program_;
  const Function* function_ = nullptr;
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
  std::vector<Step> steps_;
  // Values known at load, by slot; `slotTemplate_` points at them and is
  // null for the slots a run fills.
  std::vector<std::unique_ptr<TensorValue>> constants_;
  std::vector<const TensorValue*> slotTemplate_;
  // Per slot, the index of the last top-level step that reads it (-1 for
  // none, for outputs and states).
  std::vector<int> lastReader_;
  // Memory plans by input shapes, made on the first run of each shape.
  mutable std::mutex plansMutex_;
  mutable std::vector<std::shared_ptr<MemoryPlan>> plans_;
};

// Wall time spent inside operation kernels during predictions, summed over
// every thread, while counting is on. Benchmarks use it to tell the kernels'
// share of a run from the interpreter's and the caller's. Off by default,
// when a step costs one relaxed load more.
void setKernelTimeCounting(bool on);
std::chrono::nanoseconds kernelTime();
void resetKernelTime();

// Buffers runs with a memory plan allocated for values the plan had given a
// region (held by something the plan did not foresee), summed over every
// function and thread since the process started. Each costs a fresh
// allocation, whose pages a large value faults in anew on every run.
std::uint64_t unplannedBufferCount();

}  // namespace platform::ml::program
