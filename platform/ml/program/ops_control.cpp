// Control flow (cond, while_loop), lists and states. Nested blocks run in
// the enclosing frame: a block's values have slots of their own, so binding
// its inputs and running its steps is all a branch or an iteration takes.
// Lists are values: writing one makes a new list that shares the untouched
// elements. A state argument is the caller's own memory, which write_state
// and coreml_update_state change in place.
#include <algorithm>
#include <cstring>

#include "platform/ml/program/kernel_support.h"
#include "platform/sys/cancellation.h"

namespace platform::ml::program {

namespace {

using namespace detail;

// Longest list a program may grow; an index past it is refused rather than
// allocated.
constexpr std::int64_t kMaxListLength = std::int64_t{1} << 18;

bool truthy(const TensorValue& v) {
  if (v.isList() || v.isString() || v.count != 1) throw KernelFault("a condition that is not one boolean");
  return v.number(0) != 0;
}

void bindBlockInput(const BlockPlan& plan, std::size_t i, const TensorValue& value, Frame& frame) {
  bool fits = value.type == plan.inputTypes[i] && value.isList() == static_cast<bool>(plan.inputIsList[i]);
  const Dims& declared = plan.inputShapes[i];
  if (fits && !value.isList()) {
    fits = declared.size() == value.shape.size();
    for (std::size_t d = 0; fits && d < declared.size(); ++d) fits = declared[d] < 0 || declared[d] == value.shape[d];
  }
  if (!fits) {
    throw KernelFault("a value of " + std::string(toString(value.type)) + " " + dimsText(value.shape) +
                      " does not fit block input " + std::to_string(i) + " (" +
                      std::string(toString(plan.inputTypes[i])) + " " + dimsText(declared) + ")");
  }
  frame.bind(plan.inputs[i], value);
}

const TensorValue& blockOutput(const BlockPlan& plan, std::size_t k, const Frame& frame) {
  const TensorValue* v = frame.value(plan.outputs[k]);
  if (v == nullptr) throw KernelFault("a block output was not computed");
  return *v;
}

// ---- cond ----

struct CondParams {
  BlockPlan whenTrue, whenFalse;
};

void runCond(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<CondParams>();
  const BlockPlan& chosen = truthy(frame.in(step, 0)) ? p.whenTrue : p.whenFalse;
  runSteps(chosen.steps, frame);
  std::vector<TensorValue> results;
  results.reserve(chosen.outputs.size());
  for (std::size_t k = 0; k < chosen.outputs.size(); ++k) results.push_back(blockOutput(chosen, k, frame));
  for (std::size_t k = 0; k < results.size(); ++k) frame.set(step, k, std::move(results[k]));
}

void prepareCond(Prep& prep) {
  prep.require(0);
  if (prep.blocks().size() != 2) prep.invalid("it needs two branches");
  auto& p = prep.make<CondParams>();
  p.whenTrue = std::move(prep.blocks()[0]);
  p.whenFalse = std::move(prep.blocks()[1]);
  prep.blocks().clear();
  for (const BlockPlan* branch : {&p.whenTrue, &p.whenFalse}) {
    if (!branch->inputs.empty()) prep.invalid("a branch takes inputs");
    if (branch->outputs.size() != prep.outputCount()) prep.invalid("a branch's outputs do not match the operation's");
  }
  prep.kernel = &runCond;
}

// ---- while_loop ----

struct LoopParams {
  BlockPlan condition, body;
  std::int64_t limit = 0;
};

void runWhileLoop(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<LoopParams>();
  std::vector<TensorValue> vars;
  vars.reserve(step.count(0));
  for (std::size_t i = 0; i < step.count(0); ++i) vars.push_back(frame.in(step, 0, i));
  for (std::int64_t iteration = 0;; ++iteration) {
    platform::sys::checkCancellation(frame.stop());
    for (std::size_t i = 0; i < vars.size(); ++i) bindBlockInput(p.condition, i, vars[i], frame);
    runSteps(p.condition.steps, frame);
    if (!truthy(blockOutput(p.condition, 0, frame))) break;
    if (iteration >= p.limit) {
      throw KernelFault("the loop did not end within " + std::to_string(p.limit) + " iterations");
    }
    for (std::size_t i = 0; i < vars.size(); ++i) bindBlockInput(p.body, i, vars[i], frame);
    runSteps(p.body.steps, frame);
    for (std::size_t i = 0; i < vars.size(); ++i) vars[i] = blockOutput(p.body, i, frame);
  }
  for (std::size_t k = 0; k < vars.size(); ++k) frame.set(step, k, std::move(vars[k]));
}

void prepareWhileLoop(Prep& prep) {
  prep.require(0);
  if (prep.blocks().size() != 2) prep.invalid("it needs a condition and a body");
  auto& p = prep.make<LoopParams>();
  p.condition = std::move(prep.blocks()[0]);
  p.body = std::move(prep.blocks()[1]);
  prep.blocks().clear();
  p.limit = prep.loopLimit();
  const std::size_t n = prep.count(0);
  if (prep.outputCount() != n) prep.invalid("its outputs do not match its loop variables");
  if (p.condition.inputs.size() != n || p.condition.outputs.size() != 1) prep.invalid("its condition block");
  if (p.body.inputs.size() != n || p.body.outputs.size() != n) prep.invalid("its body block");
  for (std::size_t i = 0; i < n; ++i) {
    if (prep.type(0, i) != prep.outputType(i)) prep.invalid("loop variable " + std::to_string(i) + " changes type");
  }
  prep.kernel = &runWhileLoop;
}

// ---- lists ----

const ListValue& listOf(const TensorValue& v) {
  if (!v.isList()) throw KernelFault("a tensor where a list is expected");
  return *v.list;
}

TensorValue listValue(std::shared_ptr<const ListValue> list) {
  TensorValue v;
  v.type = list->elementType;
  v.list = std::move(list);
  return v;
}

std::int64_t scalarIndex(const TensorValue& v) {
  if (v.isList() || v.isString() || v.count != 1) throw KernelFault("an index that is not one integer");
  return v.integer(0);
}

// Element `index`, or zeros of the element shape when it was never written.
TensorValue readElement(const ListValue& list, std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(list.elements.size())) {
    throw KernelFault("index " + std::to_string(index) + " is outside a list of length " +
                      std::to_string(list.elements.size()));
  }
  const auto i = static_cast<std::size_t>(index);
  if (list.written[i]) return list.elements[i];
  bool fixed = list.elementShapeKnown;
  for (std::size_t d = 0; fixed && d < list.elementShape.size(); ++d) fixed = list.elementShape[d] >= 0;
  if (!fixed) throw KernelFault("element " + std::to_string(index) + " of the list was never written");
  TensorValue zeros = TensorValue::allocate(list.elementType, list.elementShape);
  std::memset(zeros.data, 0, zeros.byteSize());
  return zeros;
}

void writeElement(ListValue& list, std::int64_t index, TensorValue value) {
  if (value.type != list.elementType) throw KernelFault("a list element of another type");
  if (list.elementShapeKnown) {
    bool fits = list.elementShape.size() == value.shape.size();
    for (std::size_t d = 0; fits && d < value.shape.size(); ++d) {
      fits = list.elementShape[d] < 0 || list.elementShape[d] == value.shape[d];
    }
    if (!fits) {
      throw KernelFault("an element of shape " + dimsText(value.shape) + " in a list of " + dimsText(list.elementShape));
    }
  }
  const auto length = static_cast<std::int64_t>(list.elements.size());
  if (index < 0 || index >= kMaxListLength || (index >= length && !list.dynamicLength)) {
    throw KernelFault("index " + std::to_string(index) + " is outside a list of length " + std::to_string(length));
  }
  if (index >= length) {
    list.elements.resize(static_cast<std::size_t>(index) + 1);
    list.written.resize(static_cast<std::size_t>(index) + 1, false);
  }
  list.elements[static_cast<std::size_t>(index)] = std::move(value);
  list.written[static_cast<std::size_t>(index)] = true;
}

struct MakeListParams {
  Dims elementShape;
  bool shapeKnown = false;
};

void runMakeList(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<MakeListParams>();
  const TensorValue* length = frame.optional(step, 0);
  const std::int64_t n = length != nullptr ? scalarIndex(*length) : 1;
  if (n < 0 || n > kMaxListLength) throw KernelFault("a list of length " + std::to_string(n));
  const TensorValue* dynamic = frame.optional(step, 1);
  auto list = std::make_shared<ListValue>();
  list->elementType = step.outputTypes[0];
  list->elementShape = p.elementShape;
  list->elementShapeKnown = p.shapeKnown;
  list->dynamicLength = dynamic == nullptr || dynamic->number(0) != 0;
  list->elements.resize(static_cast<std::size_t>(n));
  list->written.assign(static_cast<std::size_t>(n), false);
  frame.set(step, 0, listValue(std::move(list)));
}

void prepareMakeList(Prep& prep) {
  prep.requireOutputs(1, 1);
  const Type& declared = prep.outputDeclared(0);
  auto& p = prep.make<MakeListParams>();
  if (prep.has(2)) {
    // A list of sizes (a name for a size not known at load) or a tensor of them.
    p.shapeKnown = true;
    for (std::size_t k = 0; k < prep.count(2); ++k) {
      const TensorValue* c = prep.constant(2, k);
      if (c == nullptr) prep.unsupported("an 'elem_shape' known only at run time");
      if (c->isString()) {
        for (std::int64_t i = 0; i < c->count; ++i) p.elementShape.push(-1);
        continue;
      }
      if (p.elementShape.size() + static_cast<std::size_t>(c->count) > kMaxRank) prep.unsupported("a rank past 10");
      for (std::int64_t i = 0; i < c->count; ++i) {
        const std::int64_t d = c->integer(i);
        if (d < 0) prep.invalid("a negative element size");
        p.elementShape.push(d);
      }
    }
  } else if (declared.members.size() == 1 && declared.members[0].kind == Type::Kind::tensor) {
    p.shapeKnown = true;
    for (const auto& d : declared.members[0].shape) p.elementShape.push(d.isFixed() ? d.size : -1);
  }
  if (prep.has(3)) {
    const auto named = elementTypeFromString(prep.stringParam(3, "fp32"));
    if (!named || runtimeType(*named) != prep.outputType(0)) prep.invalid("its dtype differs from its declared type");
  }
  prep.kernel = &runMakeList;
}

void runListLength(const Step& step, Frame& frame) {
  const std::int64_t n = static_cast<std::int64_t>(listOf(frame.in(step, 0)).elements.size());
  TensorValue& y = frame.out(step, 0, Dims{});
  intStorer(y.type)(&n, y.data, 0, 1);
}

void runListRead(const Step& step, Frame& frame) {
  frame.set(step, 0, readElement(listOf(frame.in(step, 0)), scalarIndex(frame.in(step, 1))));
}

void runListWrite(const Step& step, Frame& frame) {
  auto list = std::make_shared<ListValue>(listOf(frame.in(step, 0)));
  writeElement(*list, scalarIndex(frame.in(step, 1)), frame.in(step, 2));
  frame.set(step, 0, listValue(std::move(list)));
}

void runListGather(const Step& step, Frame& frame) {
  const ListValue& list = listOf(frame.in(step, 0));
  const std::vector<std::int64_t> indices = toInts(frame.in(step, 1));
  std::vector<TensorValue> items;
  items.reserve(indices.size());
  for (const std::int64_t i : indices) items.push_back(readElement(list, i));
  Dims element = list.elementShape;
  if (!items.empty()) element = items.front().shape;
  for (const auto& item : items) {
    if (!std::ranges::equal(item.shape.span(), element.span())) throw KernelFault("list elements of different shapes cannot be gathered");
  }
  for (std::size_t d = 0; d < element.size(); ++d) {
    if (element[d] < 0) throw KernelFault("gathering no element from a list of unknown element shape");
  }
  if (element.size() + 1 > kMaxRank) throw KernelFault("a result of rank past 10");
  Dims shape;
  shape.push(static_cast<std::int64_t>(items.size()));
  for (std::size_t d = 0; d < element.size(); ++d) shape.push(element[d]);
  TensorValue& y = frame.out(step, 0, shape);
  std::byte* out = y.data;
  for (const auto& item : items) {
    std::memcpy(out, item.data, item.byteSize());
    out += item.byteSize();
  }
}

void runListScatter(const Step& step, Frame& frame) {
  auto list = std::make_shared<ListValue>(listOf(frame.in(step, 0)));
  const std::vector<std::int64_t> indices = toInts(frame.in(step, 1));
  const TensorValue& value = frame.in(step, 2);
  if (value.rank() == 0 || value.shape[0] != static_cast<std::int64_t>(indices.size())) {
    throw KernelFault("values of shape " + dimsText(value.shape) + " for " + std::to_string(indices.size()) +
                      " indices");
  }
  Dims element;
  for (std::size_t d = 1; d < value.rank(); ++d) element.push(value.shape[d]);
  const std::int64_t count = checkedCount(element.span());
  const std::size_t bytes = static_cast<std::size_t>(count) * value.elementSize();
  for (std::size_t k = 0; k < indices.size(); ++k) {
    TensorValue item = TensorValue::allocate(value.type, element);
    std::memcpy(item.data, value.data + k * bytes, bytes);
    writeElement(*list, indices[k], std::move(item));
  }
  frame.set(step, 0, listValue(std::move(list)));
}

// Operand 0 is a list of the output's element type (list_write, list_scatter
// return the same kind of list; the readers return its elements).
void prepareListOperation(Prep& prep, Kernel kernel, int valueParameter) {
  prep.require(0);
  if (prep.declared(0).kind != Type::Kind::list) prep.invalid("'ls' is not a list");
  for (int parameter = 1; parameter < static_cast<int>(valueParameter < 0 ? 2 : valueParameter); ++parameter) {
    prep.require(parameter);
    if (!isIntType(prep.type(parameter))) prep.unsupported("a non-integer index");
  }
  if (valueParameter > 0) {
    prep.require(valueParameter);
    if (prep.type(valueParameter) != prep.type(0)) prep.unsupported("a value of another type than the list's");
  }
  prep.kernel = kernel;
}

void prepareListLength(Prep& prep) {
  prep.require(0);
  if (prep.declared(0).kind != Type::Kind::list) prep.invalid("'ls' is not a list");
  if (!isIntType(prep.outputType(0))) prep.unsupported("a non-integer length");
  prep.kernel = &runListLength;
}
void prepareListRead(Prep& prep) {
  prepareListOperation(prep, &runListRead, -1);
  if (prep.outputType(0) != prep.type(0)) prep.invalid("its output type differs from the list's");
}
void prepareListGather(Prep& prep) {
  prepareListOperation(prep, &runListGather, -1);
  if (prep.outputType(0) != prep.type(0)) prep.invalid("its output type differs from the list's");
}
void prepareListWrite(Prep& prep) { prepareListOperation(prep, &runListWrite, 2); }
void prepareListScatter(Prep& prep) { prepareListOperation(prep, &runListScatter, 2); }

// ---- states ----

void requireState(const Prep& prep, int parameter) {
  prep.require(parameter);
  if (prep.declared(parameter).kind != Type::Kind::state) {
    prep.invalid(std::string("'") + prep.parameterName(parameter) + "' is not a state");
  }
}

void writeState(const TensorValue& state, const TensorValue& data) {
  if (data.count != state.count || data.type != state.type) {
    throw KernelFault("writing " + dimsText(data.shape) + " into a state of shape " + dimsText(state.shape));
  }
  if (data.data != state.data) std::memmove(state.data, data.data, state.byteSize());
}

void runReadState(const Step& step, Frame& frame) {
  const TensorValue& state = frame.in(step, 0);
  TensorValue& y = frame.out(step, 0, state.shape);
  std::memcpy(y.data, state.data, state.byteSize());
}

void runWriteState(const Step& step, Frame& frame) { writeState(frame.in(step, 0), frame.in(step, 1)); }

void runUpdateState(const Step& step, Frame& frame) {
  const TensorValue& value = frame.in(step, 1);
  writeState(frame.in(step, 0), value);
  frame.set(step, 0, value);
}

void prepareReadState(Prep& prep) {
  requireState(prep, 0);
  prep.requireOutputs(1, 1);
  if (prep.outputType(0) != prep.type(0)) prep.invalid("its output type differs from the state's");
  prep.kernel = &runReadState;
}

void prepareWriteState(Prep& prep) {
  requireState(prep, 0);
  prep.require(1);
  if (prep.type(1) != prep.type(0)) prep.unsupported("data of another type than the state's");
  prep.requireOutputs(0, 0);
  prep.kernel = &runWriteState;
}

void prepareUpdateState(Prep& prep) {
  requireState(prep, 0);
  prep.require(1);
  if (prep.type(1) != prep.type(0)) prep.unsupported("a value of another type than the state's");
  prep.requireOutputs(1, 1);
  prep.kernel = &runUpdateState;
}

}  // namespace

void addControlOperations(std::vector<OpDef>& defs) {
  defs.push_back({"cond", {"pred"}, &prepareCond, true});
  defs.push_back({"while_loop", {"loop_vars"}, &prepareWhileLoop, true});
  defs.push_back({"make_list", {"init_length", "dynamic_length", "elem_shape", "dtype"}, &prepareMakeList, true});
  defs.push_back({"list_length", {"ls"}, &prepareListLength, true});
  defs.push_back({"list_read", {"ls", "index"}, &prepareListRead, true});
  defs.push_back({"list_write", {"ls", "index", "value"}, &prepareListWrite, true});
  defs.push_back({"list_gather", {"ls", "indices"}, &prepareListGather, true});
  defs.push_back({"list_scatter", {"ls", "indices", "value"}, &prepareListScatter, true});
  defs.push_back({"read_state", {"input"}, &prepareReadState, false, true});
  defs.push_back({"write_state", {"input", "data"}, &prepareWriteState, false, true});
  defs.push_back({"coreml_update_state", {"state", "value"}, &prepareUpdateState, false, true});
}

}  // namespace platform::ml::program
