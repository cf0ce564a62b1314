#include "platform/ml/program/interpreter.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <new>
#include <unordered_map>

#include "platform/sys/cancellation.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/program_error.h"

namespace platform::ml::program {

namespace {

std::atomic<bool> countingKernelTime{false};
std::atomic<std::int64_t> kernelNanoseconds{0};

}  // namespace

void setKernelTimeCounting(bool on) { countingKernelTime.store(on, std::memory_order_relaxed); }
std::chrono::nanoseconds kernelTime() { return std::chrono::nanoseconds(kernelNanoseconds.load()); }
void resetKernelTime() { kernelNanoseconds.store(0); }

// ---- the operation table ----

const OpDef* findOperation(std::string_view type) {
  static const std::unordered_map<std::string_view, OpDef> table = [] {
    std::vector<OpDef> defs;
    addElementwiseOperations(defs);
    addReductionOperations(defs);
    addTensorOperations(defs);
    addIndexingOperations(defs);
    addConstexprOperations(defs);
    addLayerOperations(defs);
    addControlOperations(defs);
    addRandomOperations(defs);
    addSpaceOperations(defs);
    std::unordered_map<std::string_view, OpDef> map;
    for (auto& d : defs) map.emplace(d.type, std::move(d));
    return map;
  }();
  const auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

// ---- Frame ----

Frame::Frame(std::vector<const TensorValue*> slots, std::size_t slotCount)
    : slots_(std::move(slots)), local_(slotCount) {}

const TensorValue& Frame::in(const Step& step, int parameter, std::size_t k) const {
  const TensorValue* v = optional(step, parameter, k);
  if (v == nullptr) throw KernelFault("a required operand is missing");
  return *v;
}

const TensorValue* Frame::optional(const Step& step, int parameter, std::size_t k) const {
  const auto p = static_cast<std::size_t>(parameter);
  if (p + 1 >= step.parameterStart.size()) return nullptr;  // not a parameter of this operation
  const std::size_t index = step.parameterStart[p] + k;
  if (index >= step.parameterStart[p + 1]) return nullptr;
  return slots_[step.operands[index]];
}

TensorValue& Frame::out(const Step& step, std::size_t k, const Dims& shape) {
  return out(step, k, step.outputTypes[k], shape);
}

TensorValue& Frame::out(const Step& step, std::size_t k, ElementType type, const Dims& shape) {
  const Slot slot = step.outputs[k];
  TensorValue& v = local_[slot];
  for (const auto& [destinationSlot, d] : destinations_) {
    if (destinationSlot != slot || d.type != type || type == ElementType::string) continue;
    const std::int64_t count = checkedCount(shape.span());
    if (d.count != count) break;
    v = TensorValue{};
    v.type = type;
    v.shape = shape;
    v.count = count;
    v.data = d.data;
    slots_[slot] = &v;
    return v;
  }
  const std::int64_t count = checkedCount(shape.span());
  const std::int64_t bytes = count * static_cast<std::int64_t>(storageSize(type));
  if (record_ != nullptr && type != ElementType::string) (*record_)[slot] = std::max((*record_)[slot], bytes);
  if (arena_ != nullptr && type != ElementType::string) {
    if (auto region = arena_->take(slot, bytes)) {
      v = TensorValue{};
      v.type = type;
      v.shape = shape;
      v.count = count;
      v.data = region->first;
      v.owner = std::move(region->second);
      slots_[slot] = &v;
      return v;
    }
  }
  if (k == 0 && step.reuse >= 0) {
    const Slot from = step.operands[static_cast<std::size_t>(step.reuse)];
    const TensorValue& candidate = local_[from];
    if (slots_[from] == &candidate && candidate.type == type && !candidate.isList() && candidate.ownsFreshBuffer() &&
        candidate.owner.use_count() == 1 && candidate.count == count) {
      v = candidate;
      v.shape = shape;
      slots_[slot] = &v;
      return v;
    }
  }
  v = TensorValue::allocate(type, shape);
  slots_[slot] = &v;
  return v;
}

void Frame::set(const Step& step, std::size_t k, TensorValue value) { bind(step.outputs[k], std::move(value)); }

void Frame::bind(Slot slot, TensorValue value) {
  local_[slot] = std::move(value);
  slots_[slot] = &local_[slot];
}

void Frame::point(Slot slot, const TensorValue* value) { slots_[slot] = value; }

void Frame::release(Slot slot) {
  local_[slot] = TensorValue{};
  slots_[slot] = nullptr;
}

// ---- Arena ----

Arena::Arena(const ArenaPlan& plan) : plan_(plan), leases_(plan.regions.size()) {
  void* p = std::aligned_alloc(64, static_cast<std::size_t>((plan.totalBytes + 63) / 64 * 64 + 64));
  if (p == nullptr) throw std::bad_alloc();
  memory_ = std::shared_ptr<void>(p, [](void* q) { std::free(q); });
  for (std::size_t s = 0; s < leases_.size(); ++s) {
    if (plan.regions[s].offset >= 0) leases_[s] = std::make_shared<std::shared_ptr<void>>(memory_);
  }
}

std::optional<std::pair<std::byte*, std::shared_ptr<void>>> Arena::take(Slot slot, std::int64_t bytes) const {
  if (slot >= leases_.size() || !leases_[slot]) return std::nullopt;
  const ArenaPlan::Region& region = plan_.regions[slot];
  if (bytes > region.bytes || leases_[slot].use_count() > 1) return std::nullopt;
  for (const Slot other : region.overlapping) {
    if (leases_[other].use_count() > 1) return std::nullopt;
  }
  std::byte* data = static_cast<std::byte*>(memory_.get()) + region.offset;
  // Shares the lease's count (no allocation); the lease keeps the memory alive.
  return std::pair{data, std::shared_ptr<void>(leases_[slot], data)};
}

// ---- Prep ----

int Prep::opsetVersion() const {
  const std::string& s = function_.opset;
  if (s.size() <= 3 || s.compare(0, 3, "ios") != 0) return 0;
  int v = 0;
  std::from_chars(s.data() + 3, s.data() + s.size(), v);
  return v;
}

const Prep::Operand& Prep::operand(int parameter, std::size_t k) const {
  const auto& list = operands_.at(static_cast<std::size_t>(parameter));
  if (k >= list.size()) invalid(std::string("parameter '") + parameterName(parameter) + "' is missing");
  return list[k];
}

const TensorValue* Prep::constant(int parameter, std::size_t k) const {
  const auto& list = operands_.at(static_cast<std::size_t>(parameter));
  return k < list.size() ? list[k].constant : nullptr;
}

const TensorValue& Prep::requireConstant(int parameter, std::size_t k) const {
  require(parameter);
  const TensorValue* v = constant(parameter, k);
  if (v == nullptr) unsupported(std::string("a '") + parameterName(parameter) + "' known only at run time");
  return *v;
}

void Prep::require(int parameter) const {
  if (!has(parameter)) invalid(std::string("parameter '") + parameterName(parameter) + "' is missing");
}

void Prep::requireOutputs(std::size_t minimum, std::size_t maximum) const {
  if (outputs_.size() < minimum || outputs_.size() > maximum) {
    invalid("it declares " + std::to_string(outputs_.size()) + " outputs");
  }
}

std::int64_t Prep::intParam(int parameter, std::int64_t fallback) const {
  if (!has(parameter)) return fallback;
  const TensorValue& v = requireConstant(parameter);
  if (v.count != 1 || v.isString()) invalid(std::string("'") + parameterName(parameter) + "' is not a scalar");
  return v.integer(0);
}

double Prep::floatParam(int parameter, double fallback) const {
  if (!has(parameter)) return fallback;
  const TensorValue& v = requireConstant(parameter);
  if (v.count != 1 || v.isString()) invalid(std::string("'") + parameterName(parameter) + "' is not a scalar");
  return v.number(0);
}

bool Prep::boolParam(int parameter, bool fallback) const {
  if (!has(parameter)) return fallback;
  const TensorValue& v = requireConstant(parameter);
  if (v.count != 1 || v.isString()) invalid(std::string("'") + parameterName(parameter) + "' is not a scalar");
  return v.number(0) != 0;
}

std::string Prep::stringParam(int parameter, std::string_view fallback) const {
  if (!has(parameter)) return std::string(fallback);
  const TensorValue& v = requireConstant(parameter);
  if (!v.isString() || v.count != 1) invalid(std::string("'") + parameterName(parameter) + "' is not a string");
  return (*v.strings)[0];
}

std::vector<std::int64_t> Prep::intsParam(int parameter) const {
  const TensorValue& v = requireConstant(parameter);
  if (v.isString() || v.rank() > 1) invalid(std::string("'") + parameterName(parameter) + "' is not a list of integers");
  std::vector<std::int64_t> out(static_cast<std::size_t>(v.count));
  for (std::int64_t i = 0; i < v.count; ++i) out[static_cast<std::size_t>(i)] = v.integer(i);
  return out;
}

std::string Prep::name() const { return "operation '" + operation_.type + "'"; }

const char* Prep::parameterName(int parameter) const {
  if (names_ == nullptr || static_cast<std::size_t>(parameter) >= names_->size()) return "?";
  return (*names_)[static_cast<std::size_t>(parameter)].data();
}

void Prep::unsupported(const std::string& what) const {
  throw ProgramError(ProgramError::Kind::unsupported, name() + " with " + what, operation_.location);
}

void Prep::invalid(const std::string& what) const {
  throw ProgramError(ProgramError::Kind::corrupt, name() + " is invalid: " + what, operation_.location);
}

void Prep::requireType(int parameter, std::initializer_list<ElementType> types, std::size_t k) const {
  const ElementType t = type(parameter, k);
  for (const ElementType allowed : types) {
    if (t == allowed) return;
  }
  unsupported(std::string(toString(t)) + " '" + parameterName(parameter) + "'");
}

void Prep::requireFloat(int parameter, std::size_t k) const {
  requireType(parameter, {ElementType::fp16, ElementType::fp32}, k);
}

// ---- binding ----

namespace {

ProgramError unsupportedAt(const Operation& op, const std::string& what) {
  return ProgramError(ProgramError::Kind::unsupported, "operation '" + op.type + "' with " + what, op.location);
}

Dims declaredDims(const Type& type) {
  Dims d;
  for (const auto& dim : type.shape) d.push(dim.isFixed() ? dim.size : -1);
  return d;
}

bool fullyFixed(const Dims& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] < 0) return false;
  }
  return true;
}

// Checks a produced value against its declaration. A value of the declared
// fixed element count under a different fixed shape (a rank-0 scalar where
// [1] is declared, say) takes the declared shape.
void conform(const Step& step, std::size_t k, TensorValue& v) {
  if (v.isList() != static_cast<bool>(step.outputIsList[k])) {
    throw KernelFault(v.isList() ? "produced a list where the program declares a tensor"
                                 : "produced a tensor where the program declares a list");
  }
  const ElementType expected = step.outputTypes[k];
  if (v.type != expected) {
    throw KernelFault("produced " + std::string(toString(v.type)) + " where the program declares " +
                      std::string(toString(expected)));
  }
  const Dims& declared = step.declaredShapes[k];
  bool matches = declared.size() == v.shape.size();
  for (std::size_t i = 0; matches && i < declared.size(); ++i) matches = declared[i] < 0 || declared[i] == v.shape[i];
  if (matches) return;
  if (fullyFixed(declared) && checkedCount(declared.span()) == v.count) {
    v.shape = declared;
    return;
  }
  throw KernelFault("produced shape " + dimsText(v.shape) + " where the program declares " + dimsText(declared));
}

std::string where(const Operation& op) {
  return "operation '" + op.type + "' (model.mil line " + std::to_string(op.location.line) + ", column " +
         std::to_string(op.location.column) + ")";
}

}  // namespace

std::shared_ptr<const ExecutableFunction> ExecutableFunction::compile(std::shared_ptr<const Program> program,
                                                                      const std::string& functionName,
                                                                      std::stop_token stop, ExecutionLimits limits) {
  const Function* function = program->function(functionName);
  if (function == nullptr) {
    throw ProgramError(ProgramError::Kind::corrupt, "the program has no function '" + functionName + "'");
  }
  std::shared_ptr<ExecutableFunction> e(new ExecutableFunction());
  e->program_ = program;
  e->function_ = function;
  // Slots: the function's values, then one per literal operand and per
  // attribute an operation may take a parameter from.
  std::size_t slotCount = function->values.size();
  forEachOperation(function->body, [&](const Operation& op) {
    for (const auto& argument : op.arguments) {
      for (const auto& operand : argument.operands) slotCount += operand.isValue() ? 0 : 1;
    }
    slotCount += op.attributes.size();
  });
  e->constants_.resize(slotCount);
  e->slotTemplate_.assign(slotCount, nullptr);
  Slot nextConstant = static_cast<Slot>(function->values.size());
  // Operations whose operands are all known run here, once, in this frame.
  Frame folding(e->slotTemplate_, slotCount);

  auto runtimeTypeOf = [&](const Type& type, const std::string& what, SourceLocation at) {
    const Type* tensor = &type;
    if ((type.kind == Type::Kind::list || type.kind == Type::Kind::state) && type.members.size() == 1) {
      tensor = &type.members[0];
    }
    if (tensor->kind != Type::Kind::tensor) {
      throw ProgramError(ProgramError::Kind::unsupported, what + " of type " + toString(type), at);
    }
    if (tensor->shape.size() > Dims::kMaxRank) {
      throw ProgramError(ProgramError::Kind::unsupported, what + " of rank " + std::to_string(tensor->shape.size()), at);
    }
    return runtimeType(tensor->elementType);
  };

  for (const ValueId id : function->body.inputs) {
    const ValueInfo& info = function->value(id);
    if (info.type.kind == Type::Kind::list) {
      throw ProgramError(ProgramError::Kind::unsupported, "input '" + info.name + "' of type " + toString(info.type),
                         function->location);
    }
    Port port{info.name, id, runtimeTypeOf(info.type, "input '" + info.name + "'", function->location), &info.type};
    if (info.type.kind == Type::Kind::state) {
      port.isState = true;
      port.declared = &info.type.members[0];
    }
    e->inputs_.push_back(std::move(port));
  }

  auto setConstant = [&](Slot slot, TensorValue value) {
    e->constants_[slot] = std::make_unique<TensorValue>(std::move(value));
    e->slotTemplate_[slot] = e->constants_[slot].get();
    folding.point(slot, e->slotTemplate_[slot]);
  };
  auto addConstant = [&](TensorValue value) {
    const Slot slot = nextConstant++;
    setConstant(slot, std::move(value));
    return slot;
  };

  // Binds the operations of `block` (the body, or a nested block) in order.
  std::function<void(const Block&, std::vector<Step>&)> bindBlock = [&](const Block& block, std::vector<Step>& steps) {
    for (const Operation& op : block.operations) {
      platform::sys::checkCancellation(stop);
      const OpDef* def = findOperation(op.type);
      if (def == nullptr) throw ProgramError(ProgramError::Kind::unsupported, "operation '" + op.type + "'", op.location);
      for (const auto& argument : op.arguments) {
        bool known = false;
        for (const auto& p : def->parameters) known = known || p == argument.name;
        if (!known) throw unsupportedAt(op, "parameter '" + argument.name + "'");
      }
      auto checkKind = [&](const Type& type, const std::string& what) {
        if ((type.kind == Type::Kind::list && !def->takesLists) || (type.kind == Type::Kind::state && !def->takesStates)) {
          throw unsupportedAt(op, what + " of type " + toString(type));
        }
      };

      Step step;
      step.operation = &op;
      std::vector<std::vector<Prep::Operand>> operands;
      bool allConstant = op.blocks.empty();
      for (const auto& parameter : def->parameters) {
        step.parameterStart.push_back(static_cast<std::uint32_t>(step.operands.size()));
        std::vector<Prep::Operand> list;
        auto bindConstant = [&](const Constant& c) {
          if (c.kind != Constant::Kind::tensor) {
            throw unsupportedAt(op, "a " + toString(c.type) + " literal for '" + std::string(parameter) + "'");
          }
          TensorValue value;
          try {
            value = valueOfConstant(c.tensor);
          } catch (const std::exception& error) {
            throw ProgramError(ProgramError::Kind::corrupt, "operation '" + op.type + "': " + error.what(), op.location);
          }
          const Slot slot = addConstant(std::move(value));
          step.operands.push_back(slot);
          list.push_back({e->slotTemplate_[slot]->type, &c.type, e->slotTemplate_[slot]});
        };
        const Argument* argument = op.argument(parameter);
        if (argument != nullptr) {
          for (const Operand& operand : argument->operands) {
            if (operand.isValue()) {
              const ValueInfo& info = function->value(operand.value);
              checkKind(info.type, "operand '" + info.name + "'");
              const ElementType type = runtimeTypeOf(info.type, "value '" + info.name + "'", op.location);
              step.operands.push_back(operand.value);
              const TensorValue* known = e->slotTemplate_[operand.value];
              allConstant = allConstant && known != nullptr;
              list.push_back({type, &info.type, known});
            } else {
              bindConstant(*operand.constant);
            }
          }
        } else if (const Constant* attribute = op.attribute(parameter)) {
          bindConstant(*attribute);
        }
        operands.push_back(std::move(list));
      }
      step.parameterStart.push_back(static_cast<std::uint32_t>(step.operands.size()));

      std::vector<const Type*> outputs;
      for (const ValueId id : op.outputs) {
        const ValueInfo& info = function->value(id);
        checkKind(info.type, "output '" + info.name + "'");
        step.outputs.push_back(id);
        step.outputTypes.push_back(runtimeTypeOf(info.type, "output '" + info.name + "'", op.location));
        step.outputIsList.push_back(info.type.kind == Type::Kind::list);
        step.declaredShapes.push_back(info.type.kind == Type::Kind::tensor ? declaredDims(info.type) : Dims{});
        outputs.push_back(&info.type);
      }

      // Nested blocks are bound first; what they read from outside stays
      // alive until this step has run.
      std::vector<BlockPlan> plans;
      for (const Block& nested : op.blocks) {
        BlockPlan plan;
        for (const ValueId id : nested.inputs) {
          const ValueInfo& info = function->value(id);
          plan.inputTypes.push_back(runtimeTypeOf(info.type, "block input '" + info.name + "'", op.location));
          plan.inputShapes.push_back(info.type.kind == Type::Kind::tensor ? declaredDims(info.type) : Dims{});
          plan.inputIsList.push_back(info.type.kind == Type::Kind::list);
          plan.inputs.push_back(id);
        }
        bindBlock(nested, plan.steps);
        plan.outputs.assign(nested.outputs.begin(), nested.outputs.end());
        std::vector<bool> local(slotCount, false);
        for (const Slot s : plan.inputs) local[s] = true;
        for (const Step& inner : plan.steps) {
          for (const Slot s : inner.outputs) local[s] = true;
        }
        auto capture = [&](Slot s) {
          if (!local[s] && std::find(step.captured.begin(), step.captured.end(), s) == step.captured.end()) {
            step.captured.push_back(s);
          }
        };
        for (const Step& inner : plan.steps) {
          for (const Slot s : inner.operands) capture(s);
          for (const Slot s : inner.captured) capture(s);
        }
        for (const Slot s : plan.outputs) capture(s);
        plans.push_back(std::move(plan));
      }

      Prep prep(op, *function, std::move(operands), std::move(outputs));
      prep.setParameterNames(&def->parameters);
      prep.setBlocks(std::move(plans));
      prep.setLoopLimit(limits.maxLoopIterations);
      def->prepare(prep);
      if (prep.kernel == nullptr) throw unsupportedAt(op, "these parameters");
      // An operation that runs nested blocks takes them into its parameters.
      if (!prep.blocks().empty()) throw unsupportedAt(op, "nested blocks");
      step.kernel = prep.kernel;
      step.parameters = std::move(prep.parameters);
      step.mayReuse = prep.writesOverAnInput;

      if (!allConstant || !prep.foldable) {
        steps.push_back(std::move(step));
        continue;
      }
      // Every operand is known: evaluate now, once.
      try {
        step.kernel(step, folding);
        for (std::size_t k = 0; k < step.outputs.size(); ++k) {
          const TensorValue* produced = folding.value(step.outputs[k]);
          if (produced == nullptr) throw KernelFault("an output was not produced");
          TensorValue value = *produced;
          conform(step, k, value);
          folding.release(step.outputs[k]);
          setConstant(step.outputs[k], std::move(value));
        }
      } catch (const ProgramError&) {
        throw;
      } catch (const std::exception& error) {
        throw ProgramError(ProgramError::Kind::corrupt,
                           "operation '" + op.type + "' failed on its constant operands: " + error.what(), op.location);
      }
    }
  };
  bindBlock(function->body, e->steps_);

  for (const ValueId id : function->body.outputs) {
    const ValueInfo& info = function->value(id);
    if (info.type.kind != Type::Kind::tensor) {
      throw ProgramError(ProgramError::Kind::unsupported, "output '" + info.name + "' of type " + toString(info.type),
                         function->location);
    }
    e->outputs_.push_back(
        Port{info.name, id, runtimeTypeOf(info.type, "output '" + info.name + "'", function->location), &info.type});
  }
  e->fuseSteps();
  e->foldTransposes();
  e->planLifetimes();
  return e;
}

void ExecutableFunction::fuseSteps() {
  // Readers of each value, counted over every step (nested blocks through
  // the values they capture) and the function's outputs.
  std::vector<std::uint32_t> readers(slotTemplate_.size(), 0);
  for (const Step& step : steps_) {
    for (const Slot s : step.operands) ++readers[s];
    for (const Slot s : step.captured) ++readers[s];
  }
  for (const Port& port : outputs_) ++readers[port.slot];
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    Step& producer = steps_[i];
    const OpDef* def = findOperation(producer.operation->type);
    if (def != nullptr && def->fuseChain != nullptr) fuseChain(i, *def, readers);
    if (def == nullptr || def->fuse == nullptr) continue;
    // The only reader of the result may be merged into the step, again and
    // again (a bias, then an activation).
    while (true) {
      const std::size_t j = soleConsumer(i, readers);
      if (j == steps_.size()) break;
      const Step& consumer = steps_[j];
      if (!def->fuse(producer, consumer, slotTemplate_)) break;
      producer.outputs[0] = consumer.outputs[0];
      producer.outputTypes[0] = consumer.outputTypes[0];
      producer.declaredShapes[0] = consumer.declaredShapes[0];
      steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

std::size_t ExecutableFunction::soleConsumer(std::size_t at, const std::vector<std::uint32_t>& readers) const {
  const Step& step = steps_[at];
  if (step.outputs.size() != 1 || readers[step.outputs[0]] != 1) return steps_.size();
  const Slot result = step.outputs[0];
  std::size_t j = at + 1;
  while (j < steps_.size() &&
         std::find(steps_[j].operands.begin(), steps_[j].operands.end(), result) == steps_[j].operands.end()) {
    ++j;
  }
  if (j == steps_.size()) return j;
  const Step& consumer = steps_[j];
  if (consumer.outputs.size() != 1 || consumer.outputIsList[0] || !consumer.captured.empty()) return steps_.size();
  return j;
}

void ExecutableFunction::fuseChain(std::size_t at, const OpDef& def, const std::vector<std::uint32_t>& readers) {
  // The steps that each read the one before as its only reader, as long as
  // any fusion needs.
  constexpr std::size_t kLongestChain = 8;
  std::vector<std::size_t> indices;
  std::vector<const Step*> chain;
  std::size_t last = at;
  while (chain.size() < kLongestChain) {
    const std::size_t j = soleConsumer(last, readers);
    if (j == steps_.size()) break;
    indices.push_back(j);
    chain.push_back(&steps_[j]);
    last = j;
  }
  if (chain.empty()) return;
  const std::size_t taken = std::min(def.fuseChain(steps_[at], chain, slotTemplate_), chain.size());
  if (taken == 0) return;
  Step& producer = steps_[at];
  const Step& end = *chain[taken - 1];
  producer.outputs[0] = end.outputs[0];
  producer.outputTypes[0] = end.outputTypes[0];
  producer.declaredShapes[0] = end.declaredShapes[0];
  for (std::size_t n = taken; n-- > 0;) steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(indices[n]));
}

void ExecutableFunction::foldTransposes() {
  std::vector<std::uint32_t> readers(slotTemplate_.size(), 0);
  std::vector<int> producer(slotTemplate_.size(), -1);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    for (const Slot s : steps_[i].operands) ++readers[s];
    for (const Slot s : steps_[i].captured) ++readers[s];
    for (const Slot s : steps_[i].outputs) producer[s] = static_cast<int>(i);
  }
  for (const Port& port : outputs_) ++readers[port.slot];
  std::vector<bool> folded(steps_.size(), false);
  bool any = false;
  for (Step& step : steps_) {
    const OpDef* def = findOperation(step.operation->type);
    if (def == nullptr || def->readTransposed == nullptr) continue;
    for (std::size_t p = 0; p + 1 < step.parameterStart.size(); ++p) {
      if (step.count(static_cast<int>(p)) != 1) continue;
      Slot& operand = step.operands[step.parameterStart[p]];
      const int i = producer[operand];
      if (i < 0 || readers[operand] != 1) continue;
      const Step& transpose = steps_[static_cast<std::size_t>(i)];
      // A transpose already cancelled by the next one is a view: its perm no
      // longer applies.
      if (transpose.operation->type != "transpose" || transpose.kernel == &detail::runView ||
          transpose.outputs.size() != 1 || transpose.count(0) != 1 || transpose.count(1) != 1) {
        continue;
      }
      const TensorValue* perm = slotTemplate_[transpose.operands[transpose.parameterStart[1]]];
      if (perm == nullptr || perm->isString() || !detail::isNumeric(perm->type) || perm->rank() != 1) continue;
      if (!def->readTransposed(step, static_cast<int>(p), detail::toInts(*perm))) continue;
      operand = transpose.operands[transpose.parameterStart[0]];
      folded[static_cast<std::size_t>(i)] = true;
      any = true;
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (folded[i]) continue;
    if (kept != i) steps_[kept] = std::move(steps_[i]);
    ++kept;
  }
  steps_.resize(kept);
}

void ExecutableFunction::planLifetimes() {
  // Constants that only fed folded operations are not needed any more.
  std::vector<bool> used(slotTemplate_.size(), false);
  for (const Step& step : steps_) {
    for (const Slot s : step.operands) used[s] = true;
    for (const Slot s : step.captured) used[s] = true;
  }
  for (const Port& port : outputs_) used[port.slot] = true;
  for (std::size_t s = 0; s < constants_.size(); ++s) {
    if (constants_[s] && !used[s]) {
      constants_[s].reset();
      slotTemplate_[s] = nullptr;
    }
  }
  // Each value computed at run time is released after the last step that
  // reads it, so a long program does not hold every intermediate at once.
  // Inside nested blocks nothing is released: a loop body reads its values
  // again on the next iteration, and each iteration's results replace the
  // last one's.
  std::vector<int> lastReader(slotTemplate_.size(), -1);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    // A result nobody reads goes right after the step that made it.
    for (const Slot s : steps_[i].outputs) lastReader[s] = static_cast<int>(i);
    for (const Slot s : steps_[i].operands) lastReader[s] = static_cast<int>(i);
    for (const Slot s : steps_[i].captured) lastReader[s] = static_cast<int>(i);
  }
  for (const Port& port : outputs_) lastReader[port.slot] = -1;
  for (const Port& port : inputs_) {
    if (port.isState) lastReader[port.slot] = -1;
  }
  lastReader_ = lastReader;
  for (std::size_t s = 0; s < lastReader.size(); ++s) {
    if (lastReader[s] >= 0 && slotTemplate_[s] == nullptr) {
      auto& uses = steps_[static_cast<std::size_t>(lastReader[s])].lastUses;
      if (std::find(uses.begin(), uses.end(), static_cast<Slot>(s)) == uses.end()) uses.push_back(static_cast<Slot>(s));
    }
  }
  // An elementwise step whose operand dies with it may write over that
  // operand's buffer (the frame checks at run time that nothing else holds it
  // and that type and size match).
  for (Step& step : steps_) {
    if (!step.mayReuse || step.outputs.size() != 1) continue;
    for (std::size_t k = 0; k < step.operands.size() && step.reuse < 0; ++k) {
      const Slot s = step.operands[k];
      if (slotTemplate_[s] == nullptr && lastReader[s] >= 0 &&
          &steps_[static_cast<std::size_t>(lastReader[s])] == &step) {
        step.reuse = static_cast<std::int32_t>(k);
      }
    }
  }
}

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

void ExecutableFunction::addMemoryPlan(const std::vector<Dims>& shapes, const std::vector<std::int64_t>& bytes) const {
  // Values a top-level step makes and a later one reads (outputs, lists and
  // values that only share another's buffer are not planned): by size,
  // largest first, each at the lowest offset free of every placed value
  // alive at the same time.
  struct Item {
    Slot slot;
    int start, end;
    std::int64_t offset, size;
  };
  std::vector<Item> items;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    for (std::size_t k = 0; k < steps_[i].outputs.size(); ++k) {
      const Slot s = steps_[i].outputs[k];
      if (steps_[i].outputIsList[k] || bytes[s] <= 0 || lastReader_[s] < 0) continue;
      items.push_back({s, static_cast<int>(i), lastReader_[s], 0, (bytes[s] + 63) / 64 * 64});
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
  std::vector<std::int64_t> record;
  std::shared_ptr<MemoryPlan> plan = memoryPlanFor(shapes);
  std::unique_ptr<Arena> arena;
  if (plan) {
    arena = plan->takeArena();
    frame.setArena(arena.get());
  } else {
    record.assign(slotTemplate_.size(), 0);
    frame.setRecord(&record);
  }
  struct GiveBack {
    MemoryPlan* plan;
    std::unique_ptr<Arena>& arena;
    ~GiveBack() {
      if (plan != nullptr && arena) plan->giveBack(std::move(arena));
    }
  } giveBack{plan.get(), arena};

  runStepsOf(steps_, frame, countingKernelTime.load(std::memory_order_relaxed));
  if (!plan) addMemoryPlan(shapes, record);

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
