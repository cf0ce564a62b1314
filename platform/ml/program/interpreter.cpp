#include "platform/ml/program/interpreter.h"

#include <algorithm>

#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/program_error.h"
#include "platform/sys/cancellation.h"

namespace platform::ml::program {

namespace {

ProgramError unsupportedAt(const Operation& op, const std::string& what) {
  return ProgramError(ProgramError::Kind::unsupported, "operation '" + op.type + "' with " + what, op.location);
}

// Fails for a list or state operand or result of an operation that takes none.
void checkKind(const OpDef& def, const Operation& op, const Type& type, const std::string& what) {
  if ((type.kind == Type::Kind::list && !def.takesLists) || (type.kind == Type::Kind::state && !def.takesStates)) {
    throw unsupportedAt(op, what + " of type " + toString(type));
  }
}

// Slots: the function's values, then one per literal operand and per
// attribute an operation may take a parameter from.
std::size_t slotCountOf(const Function& function) {
  std::size_t slotCount = function.values.size();
  forEachOperation(function.body, [&](const Operation& op) {
    for (const auto& argument : op.arguments) {
      for (const auto& operand : argument.operands) slotCount += operand.isValue() ? 0 : 1;
    }
    slotCount += op.attributes.size();
  });
  return slotCount;
}

}  // namespace

// Binds a function's values and operations, in program order: each
// operation's operands become slots, its definition's `prepare` chooses the
// kernel, and an operation whose operands are all known runs here, once.
class ExecutableFunction::Binder {
 public:
  Binder(ExecutableFunction& e, std::stop_token stop, ExecutionLimits limits)
      : e_(e),
        function_(*e.function_),
        stop_(std::move(stop)),
        limits_(limits),
        slotCount_(slotCountOf(function_)),
        nextConstant_(static_cast<Slot>(function_.values.size())),
        folding_(std::vector<const TensorValue*>(slotCount_, nullptr), slotCount_) {
    e_.constants_.resize(slotCount_);
    e_.slotTemplate_.assign(slotCount_, nullptr);
  }

  void bindInputs();
  // Binds the operations of `block` (the body, or a nested block) in order.
  void bindBlock(const Block& block, std::vector<Step>& steps);
  void bindOutputs();

 private:
  ElementType runtimeTypeOf(const Type& type, const std::string& what, SourceLocation at) const;
  void setConstant(Slot slot, TensorValue value);
  Slot addConstant(TensorValue value);

  void bindOperation(const Operation& op, std::vector<Step>& steps);
  // The operands of each of the definition's parameters, from the
  // operation's arguments or attributes; clears `allConstant` when one is
  // not known at load.
  std::vector<std::vector<Prep::Operand>> bindOperands(const Operation& op, const OpDef& def, Step& step,
                                                       bool& allConstant);
  std::vector<const Type*> bindResults(const Operation& op, const OpDef& def, Step& step);
  // Nested blocks are bound first; what they read from outside stays alive
  // until the step has run.
  std::vector<BlockPlan> bindNestedBlocks(const Operation& op, Step& step);
  // Every operand is known: evaluates the step now and keeps its results as
  // constants.
  void fold(Step& step, const Operation& op);

  ExecutableFunction& e_;
  const Function& function_;
  std::stop_token stop_;
  ExecutionLimits limits_;
  std::size_t slotCount_;
  Slot nextConstant_;
  // Operations whose operands are all known run in this frame.
  Frame folding_;
};

ElementType ExecutableFunction::Binder::runtimeTypeOf(const Type& type, const std::string& what,
                                                      SourceLocation at) const {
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
}

void ExecutableFunction::Binder::setConstant(Slot slot, TensorValue value) {
  e_.constants_[slot] = std::make_unique<TensorValue>(std::move(value));
  e_.slotTemplate_[slot] = e_.constants_[slot].get();
  folding_.point(slot, e_.slotTemplate_[slot]);
}

Slot ExecutableFunction::Binder::addConstant(TensorValue value) {
  const Slot slot = nextConstant_++;
  setConstant(slot, std::move(value));
  return slot;
}

void ExecutableFunction::Binder::bindInputs() {
  for (const ValueId id : function_.body.inputs) {
    const ValueInfo& info = function_.value(id);
    if (info.type.kind == Type::Kind::list) {
      throw ProgramError(ProgramError::Kind::unsupported, "input '" + info.name + "' of type " + toString(info.type),
                         function_.location);
    }
    Port port{info.name, id, runtimeTypeOf(info.type, "input '" + info.name + "'", function_.location), &info.type};
    if (info.type.kind == Type::Kind::state) {
      port.isState = true;
      port.declared = &info.type.members[0];
    }
    e_.inputs_.push_back(std::move(port));
  }
}

void ExecutableFunction::Binder::bindOutputs() {
  for (const ValueId id : function_.body.outputs) {
    const ValueInfo& info = function_.value(id);
    if (info.type.kind != Type::Kind::tensor) {
      throw ProgramError(ProgramError::Kind::unsupported, "output '" + info.name + "' of type " + toString(info.type),
                         function_.location);
    }
    e_.outputs_.push_back(
        Port{info.name, id, runtimeTypeOf(info.type, "output '" + info.name + "'", function_.location), &info.type});
  }
}

void ExecutableFunction::Binder::bindBlock(const Block& block, std::vector<Step>& steps) {
  for (const Operation& op : block.operations) bindOperation(op, steps);
}

void ExecutableFunction::Binder::bindOperation(const Operation& op, std::vector<Step>& steps) {
  platform::sys::checkCancellation(stop_);
  const OpDef* def = findOperation(op.type);
  if (def == nullptr) throw ProgramError(ProgramError::Kind::unsupported, "operation '" + op.type + "'", op.location);
  for (const auto& argument : op.arguments) {
    bool known = false;
    for (const auto& p : def->parameters) known = known || p == argument.name;
    if (!known) throw unsupportedAt(op, "parameter '" + argument.name + "'");
  }

  Step step;
  step.operation = &op;
  bool allConstant = op.blocks.empty();
  std::vector<std::vector<Prep::Operand>> operands = bindOperands(op, *def, step, allConstant);
  std::vector<const Type*> outputs = bindResults(op, *def, step);
  std::vector<BlockPlan> plans = bindNestedBlocks(op, step);

  Prep prep(op, function_, std::move(operands), std::move(outputs));
  prep.setParameterNames(&def->parameters);
  prep.setBlocks(std::move(plans));
  prep.setLoopLimit(limits_.maxLoopIterations);
  def->prepare(prep);
  if (prep.kernel == nullptr) throw unsupportedAt(op, "these parameters");
  // An operation that runs nested blocks takes them into its parameters.
  if (!prep.blocks().empty()) throw unsupportedAt(op, "nested blocks");
  step.kernel = prep.kernel;
  step.parameters = std::move(prep.parameters);
  step.mayReuse = prep.writesOverAnInput;

  if (!allConstant || !prep.foldable) {
    steps.push_back(std::move(step));
    return;
  }
  fold(step, op);
}

std::vector<std::vector<Prep::Operand>> ExecutableFunction::Binder::bindOperands(const Operation& op,
                                                                                 const OpDef& def, Step& step,
                                                                                 bool& allConstant) {
  std::vector<std::vector<Prep::Operand>> operands;
  for (const auto& parameter : def.parameters) {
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
      list.push_back({e_.slotTemplate_[slot]->type, &c.type, e_.slotTemplate_[slot]});
    };
    const Argument* argument = op.argument(parameter);
    if (argument != nullptr) {
      for (const Operand& operand : argument->operands) {
        if (operand.isValue()) {
          const ValueInfo& info = function_.value(operand.value);
          checkKind(def, op, info.type, "operand '" + info.name + "'");
          const ElementType type = runtimeTypeOf(info.type, "value '" + info.name + "'", op.location);
          step.operands.push_back(operand.value);
          const TensorValue* known = e_.slotTemplate_[operand.value];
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
  return operands;
}

std::vector<const Type*> ExecutableFunction::Binder::bindResults(const Operation& op, const OpDef& def, Step& step) {
  std::vector<const Type*> outputs;
  for (const ValueId id : op.outputs) {
    const ValueInfo& info = function_.value(id);
    checkKind(def, op, info.type, "output '" + info.name + "'");
    step.outputs.push_back(id);
    step.outputTypes.push_back(runtimeTypeOf(info.type, "output '" + info.name + "'", op.location));
    step.outputIsList.push_back(info.type.kind == Type::Kind::list);
    step.declaredShapes.push_back(info.type.kind == Type::Kind::tensor ? declaredDims(info.type) : Dims{});
    outputs.push_back(&info.type);
  }
  return outputs;
}

std::vector<BlockPlan> ExecutableFunction::Binder::bindNestedBlocks(const Operation& op, Step& step) {
  std::vector<BlockPlan> plans;
  for (const Block& nested : op.blocks) {
    BlockPlan plan;
    for (const ValueId id : nested.inputs) {
      const ValueInfo& info = function_.value(id);
      plan.inputTypes.push_back(runtimeTypeOf(info.type, "block input '" + info.name + "'", op.location));
      plan.inputShapes.push_back(info.type.kind == Type::Kind::tensor ? declaredDims(info.type) : Dims{});
      plan.inputIsList.push_back(info.type.kind == Type::Kind::list);
      plan.inputs.push_back(id);
    }
    bindBlock(nested, plan.steps);
    plan.outputs.assign(nested.outputs.begin(), nested.outputs.end());
    std::vector<bool> local(slotCount_, false);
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
  return plans;
}

void ExecutableFunction::Binder::fold(Step& step, const Operation& op) {
  try {
    step.kernel(step, folding_);
    for (std::size_t k = 0; k < step.outputs.size(); ++k) {
      const TensorValue* produced = folding_.value(step.outputs[k]);
      if (produced == nullptr) throw KernelFault("an output was not produced");
      TensorValue value = *produced;
      conform(step, k, value);
      folding_.release(step.outputs[k]);
      setConstant(step.outputs[k], std::move(value));
    }
  } catch (const ProgramError&) {
    throw;
  } catch (const std::exception& error) {
    throw ProgramError(ProgramError::Kind::corrupt,
                       "operation '" + op.type + "' failed on its constant operands: " + error.what(), op.location);
  }
}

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
  Binder binder(*e, std::move(stop), limits);
  binder.bindInputs();
  binder.bindBlock(function->body, e->steps_);
  binder.bindOutputs();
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

}  // namespace platform::ml::program
