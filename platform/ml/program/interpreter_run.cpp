#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "platform/ml/ml_error.h"
#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/sys/cancellation.h"

namespace platform::ml::program {

namespace {

std::atomic<bool> countingKernelTime{false};
std::atomic<std::int64_t> kernelNanoseconds{0};

std::string where(const Operation& op) {
  return "operation '" + op.type + "' (model.mil line " + std::to_string(op.location.line) + ", column " +
         std::to_string(op.location.column) + ")";
}

}  // namespace

void setKernelTimeCounting(bool on) { countingKernelTime.store(on, std::memory_order_relaxed); }
std::chrono::nanoseconds kernelTime() { return std::chrono::nanoseconds(kernelNanoseconds.load()); }
void resetKernelTime() { kernelNanoseconds.store(0); }

struct ExecutableFunction::MemoryPlan {
  std::vector<Dims> shapes;
  ArenaPlan layout;
  std::mutex mutex;
  std::vector<std::unique_ptr<Arena>> spare;  // one per run at once, kept between runs

  std::unique_ptr<Arena> takeArena() {
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        auto arena = std::move(spare.back());
        spare.pop_back();
        return arena;
      }
    }
    return std::make_unique<Arena>(layout);
  }
  void giveBack(std::unique_ptr<Arena> arena) {
    std::lock_guard lock(mutex);
    spare.push_back(std::move(arena));
  }
};

namespace {

// Shapes of inputs a function keeps plans for; past them, runs allocate.
constexpr std::size_t kMaxMemoryPlans = 8;

bool sameShapes(const std::vector<Dims>& a, const std::vector<Dims>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::ranges::equal(a[i].span(), b[i].span())) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<ExecutableFunction::MemoryPlan> ExecutableFunction::memoryPlanFor(const std::vector<Dims>& shapes) const {
  std::lock_guard lock(plansMutex_);
  for (const auto& plan : plans_) {
    if (sameShapes(plan->shapes, shapes)) return plan;
  }
  return nullptr;
}

void ExecutableFunction::addMemoryPlan(const std::vector<Dims>& shapes, const MemoryRecord& record) const {
  // Values a top-level step makes and a later one reads (outputs, lists and
  // values that only share another's buffer are not planned): by size,
  // largest first, each at the lowest offset free of every placed value
  // alive at the same time. A value lives until the last reader of any view
  // of it; one with a view that outlives the run (an output) is not planned.
  const std::vector<std::int64_t>& bytes = record.bytes;
  std::vector<int> end = lastReader_;
  for (std::size_t s = 0; s < record.viewOf.size(); ++s) {
    const Slot maker = record.viewOf[s];
    if (maker == MemoryRecord::kNone || end[maker] < 0) continue;
    end[maker] = lastReader_[s] < 0 ? -1 : std::max(end[maker], lastReader_[s]);
  }
  struct Item {
    Slot slot;
    int start, end;
    std::int64_t offset, size;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    for (std::size_t k = 0; k < steps_[i].outputs.size(); ++k) {
      const Slot s = steps_[i].outputs[k];
      if (steps_[i].outputIsList[k] || bytes[s] <= 0 || end[s] < 0) continue;
      items.push_back({s, static_cast<int>(i), end[s], 0, (bytes[s] + 63) / 64 * 64});
    }
  }
  {
    std::lock_guard lock(plansMutex_);
    if (plans_.size() >= kMaxMemoryPlans) return;
  }
  auto plan = std::make_shared<MemoryPlan>();
  plan->shapes = shapes;
  plan->layout.regions.resize(slotTemplate_.size());
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.size > b.size; });
  auto alive = [](const Item& a, const Item& b) { return a.start <= b.end && b.start <= a.end; };
  auto share = [](const Item& a, const Item& b) { return a.offset < b.offset + b.size && b.offset < a.offset + a.size; };
  std::vector<const Item*> conflicts;
  for (std::size_t n = 0; n < items.size(); ++n) {
    Item& item = items[n];
    conflicts.clear();
    for (std::size_t m = 0; m < n; ++m) {
      if (alive(items[m], item)) conflicts.push_back(&items[m]);
    }
    std::sort(conflicts.begin(), conflicts.end(), [](const Item* a, const Item* b) { return a->offset < b->offset; });
    std::int64_t offset = 0;
    for (const Item* c : conflicts) {
      if (offset + item.size <= c->offset) break;
      offset = std::max(offset, c->offset + c->size);
    }
    item.offset = offset;
    plan->layout.totalBytes = std::max(plan->layout.totalBytes, offset + item.size);
  }
  for (std::size_t n = 0; n < items.size(); ++n) {
    auto& region = plan->layout.regions[items[n].slot];
    region.offset = items[n].offset;
    region.bytes = items[n].size;
    for (std::size_t m = 0; m < items.size(); ++m) {
      if (m != n && share(items[m], items[n])) region.overlapping.push_back(items[m].slot);
    }
  }
  std::lock_guard lock(plansMutex_);
  for (const auto& existing : plans_) {
    if (sameShapes(existing->shapes, shapes)) return;  // another run made it first
  }
  if (plans_.size() < kMaxMemoryPlans) plans_.push_back(std::move(plan));
}

namespace {

// Nested blocks run inside their control-flow step, whose time the top level
// already counts.
void runStepsOf(const std::vector<Step>& steps, Frame& frame, bool countKernelTime) {
  for (const Step& step : steps) {
    platform::sys::checkCancellation(frame.stop());
    try {
      if (countKernelTime) {
        const auto start = std::chrono::steady_clock::now();
        step.kernel(step, frame);
        kernelNanoseconds.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
            std::memory_order_relaxed);
      } else {
        step.kernel(step, frame);
      }
      for (std::size_t k = 0; k < step.outputs.size(); ++k) {
        const TensorValue* produced = frame.value(step.outputs[k]);
        if (produced == nullptr) throw KernelFault("an output was not produced");
        conform(step, k, const_cast<TensorValue&>(*produced));
      }
      for (const Slot s : step.lastUses) frame.release(s);
    } catch (const platform::sys::CancellationError&) {
      throw;
    } catch (const MLError&) {
      // From a nested block: it names the operation that failed.
      throw;
    } catch (const std::bad_alloc&) {
      throw MLError(MLError::Code::allocationFailed, where(*step.operation) + ": out of memory");
    } catch (const std::exception& error) {
      throw MLError(MLError::Code::predictionFailed, where(*step.operation) + ": " + error.what());
    }
  }
}

}  // namespace

void runSteps(const std::vector<Step>& steps, Frame& frame) { runStepsOf(steps, frame, false); }

std::vector<TensorValue> ExecutableFunction::run(std::vector<TensorValue> inputs,
                                                 std::span<const std::optional<OutputDestination>> destinations,
                                                 std::stop_token stop) const {
  if (inputs.size() != inputs_.size()) {
    throw MLError(MLError::Code::missingFeature, "function '" + function_->name + "' takes " +
                                                     std::to_string(inputs_.size()) + " inputs, got " +
                                                     std::to_string(inputs.size()));
  }
  Frame frame(slotTemplate_, slotTemplate_.size());
  frame.setStop(stop);
  std::vector<Dims> shapes;
  shapes.reserve(inputs.size());
  for (const TensorValue& v : inputs) shapes.push_back(v.shape);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Port& port = inputs_[i];
    TensorValue& v = inputs[i];
    const Dims declared = declaredDims(*port.declared);
    bool matches = v.type == port.type && v.rank() == declared.size() && !v.isList();
    for (std::size_t d = 0; matches && d < declared.size(); ++d) matches = declared[d] < 0 || declared[d] == v.shape[d];
    if (!matches) {
      throw MLError(MLError::Code::featureType, std::string(port.isState ? "state '" : "input '") + port.name +
                                                    "' is " + std::string(toString(v.type)) + " of shape " +
                                                    dimsText(v.shape) + " but the program declares " +
                                                    toString(*port.declared));
    }
    frame.bind(port.slot, std::move(v));
  }
  if (!destinations.empty()) {
    std::vector<std::pair<Slot, OutputDestination>> bound;
    for (std::size_t k = 0; k < destinations.size() && k < outputs_.size(); ++k) {
      if (destinations[k] && destinations[k]->data != nullptr) bound.emplace_back(outputs_[k].slot, *destinations[k]);
    }
    frame.setDestinations(std::move(bound));
  }

  // The first run of a shape records what each value takes; later runs of
  // it lay their values out in an arena by that record.
  std::optional<MemoryRecord> record;
  std::shared_ptr<MemoryPlan> plan = memoryPlanFor(shapes);
  std::unique_ptr<Arena> arena;
  if (plan) {
    arena = plan->takeArena();
    frame.setArena(arena.get());
  } else {
    record.emplace(slotTemplate_.size());
    frame.setRecord(&*record);
  }
  struct GiveBack {
    MemoryPlan* plan;
    std::unique_ptr<Arena>& arena;
    ~GiveBack() {
      if (plan != nullptr && arena) plan->giveBack(std::move(arena));
    }
  } giveBack{plan.get(), arena};

  runStepsOf(steps_, frame, countingKernelTime.load(std::memory_order_relaxed));
  if (!plan) addMemoryPlan(shapes, *record);

  std::vector<TensorValue> outputs;
  outputs.reserve(outputs_.size());
  for (const Port& port : outputs_) {
    const TensorValue* v = frame.value(port.slot);
    if (v == nullptr) throw MLError(MLError::Code::predictionFailed, "output '" + port.name + "' was not computed");
    outputs.push_back(*v);
  }
  return outputs;
}

}  // namespace platform::ml::program
