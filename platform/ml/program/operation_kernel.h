#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/program/program.h"
#include "platform/ml/program/value.h"

// How the interpreter binds an operation of the program to code, and what
// that code sees.
//
// Every operation type has a definition: its parameter names in a fixed
// order and a `prepare` function. At load, the interpreter maps the
// operation's named arguments (and, for const and constexpr operations, its
// attributes) onto those parameters, and `prepare` checks the element types,
// reads what it can from constant parameters, and chooses the kernel: a plain
// function pointer plus a parameter block. A prediction then only calls
// `kernel(step, frame)` for each step in order; a kernel finds its operands
// by parameter index and writes its outputs through the frame.
namespace platform::ml::program {

struct Step;
class Frame;
class Prep;

using Kernel = void (*)(const Step& step, Frame& frame);
using Slot = std::uint32_t;

struct OpDef {
  std::string_view type;
  std::vector<std::string_view> parameters;
  void (*prepare)(Prep& prep) = nullptr;
  // Operands and results of list type, of state type, are accepted.
  bool takesLists = false;
  bool takesStates = false;
  // Lets a bound step absorb the one step that reads its result (a bias add,
  // an activation, a batch_norm with constant statistics): updates the
  // producer's parameters and returns true, or returns false and changes
  // nothing. `known` gives the values known at load, by slot.
  bool (*fuse)(Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known) = nullptr;
  // Lets a bound step take over a run of the steps after it, each the only
  // reader of the one before (`chain`, in order; their other operands are
  // read from `known` if at all): updates the producer's kernel and
  // parameters and returns how many steps from the front of the chain it now
  // computes, or returns 0 and changes nothing.
  std::size_t (*fuseChain)(Step& producer, const std::vector<const Step*>& chain,
                           const std::vector<const TensorValue*>& known) = nullptr;
  // Lets a bound step read operand `parameter` as transpose(x, perm) of the
  // transpose's input x, in place, instead of the transpose's result: updates
  // the step's parameters and returns true (the interpreter then points the
  // operand at x and drops the transpose), or returns false and changes
  // nothing.
  bool (*readTransposed)(Step& step, int parameter, const std::vector<std::int64_t>& perm) = nullptr;
};

// One bound operation.
struct Step {
  Kernel kernel = nullptr;
  // Operand slots, parameter by parameter: those of parameter p are
  // operands[parameterStart[p] .. parameterStart[p + 1]).
  std::vector<Slot> operands;
  std::vector<std::uint32_t> parameterStart;
  std::vector<Slot> outputs;
  std::vector<ElementType> outputTypes;  // run-time element types, as declared
  std::vector<Dims> declaredShapes;      // -1 where a dimension is not fixed
  std::shared_ptr<const void> parameters;
  const Operation* operation = nullptr;
  // Values last read by this step, released once it has run.
  std::vector<Slot> lastUses;
  // Values defined outside the step's nested blocks that those blocks read
  // (they must live until the step has run).
  std::vector<Slot> captured;
  // Per output: declared as a list.
  std::vector<bool> outputIsList;
  // The operand (an index into `operands`) whose buffer output 0 may take
  // over when this step is its last reader and nothing else holds it; -1
  // for none. Only kernels that read each element before writing the same
  // element of the result allow it.
  std::int32_t reuse = -1;
  bool mayReuse = false;

  template <class P>
  const P& parametersAs() const {
    return *static_cast<const P*>(parameters.get());
  }
  std::size_t count(int parameter) const {
    return parameterStart[static_cast<std::size_t>(parameter) + 1] - parameterStart[static_cast<std::size_t>(parameter)];
  }
};

// A nested block (a branch of cond, the condition or body of while_loop),
// bound like a function body: its steps write into the enclosing frame.
struct BlockPlan {
  std::vector<Slot> inputs;
  // Per input: its run-time element type, declared shape (-1 where open) and
  // whether it is a list; a value bound to it must agree.
  std::vector<ElementType> inputTypes;
  std::vector<Dims> inputShapes;
  std::vector<bool> inputIsList;
  std::vector<Step> steps;
  std::vector<Slot> outputs;
};

// Memory a prediction may write one output into (an output backing).
struct OutputDestination {
  ElementType type = ElementType::fp32;
  std::int64_t count = 0;
  std::byte* data = nullptr;
};

// Memory for the values of one run, laid out once per input shape: each
// planned value has a region, and values whose lifetimes do not overlap share
// memory. A region is handed out only while no value still holds a region it
// overlaps (a view of an earlier value, say); otherwise the value gets a
// buffer of its own, so a plan can cost speed but never correctness.
struct ArenaPlan {
  struct Region {
    std::int64_t offset = -1;  // -1: not planned
    std::int64_t bytes = 0;
    std::vector<Slot> overlapping;  // planned slots whose regions overlap this one
  };
  std::vector<Region> regions;  // by slot
  std::int64_t totalBytes = 0;
};

// What the first run of a shape records for its memory plan: the bytes each
// slot asked for, and per slot whose value is a view of a buffer another slot
// made (a reshape, say) that slot: the buffer stays held until the view's
// last reader, not its maker's.
struct MemoryRecord {
  static constexpr Slot kNone = ~Slot{0};
  explicit MemoryRecord(std::size_t slots) : bytes(slots, 0), viewOf(slots, kNone) {}
  std::vector<std::int64_t> bytes;
  std::vector<Slot> viewOf;
  // Buffers made in the run, by owner, and the slot that made each.
  std::map<std::weak_ptr<const void>, Slot, std::owner_less<>> makers;
};

class Arena {
 public:
  explicit Arena(const ArenaPlan& plan);
  // The memory planned for `slot`, with an owner that marks it in use, or
  // none when the slot has no region, `bytes` exceed it, or memory it
  // overlaps is still held.
  std::optional<std::pair<std::byte*, std::shared_ptr<void>>> take(Slot slot, std::int64_t bytes) const;
  // True when the plan gave `slot` a region.
  bool planned(Slot slot) const;

 private:
  const ArenaPlan& plan_;
  std::shared_ptr<void> memory_;
  // One per slot; a region is in use while its lease has other owners.
  std::vector<std::shared_ptr<std::shared_ptr<void>>> leases_;
};

// The values of one execution of a function.
class Frame {
 public:
  Frame(std::vector<const TensorValue*> slots, std::size_t slotCount);

  // Operand k of parameter p; throws when absent.
  const TensorValue& in(const Step& step, int parameter, std::size_t k = 0) const;
  // Operand k of parameter p, or null when the parameter was not given.
  const TensorValue* optional(const Step& step, int parameter, std::size_t k = 0) const;

  // A new buffer for output k of the declared element type and `shape`.
  TensorValue& out(const Step& step, std::size_t k, const Dims& shape);
  TensorValue& out(const Step& step, std::size_t k, ElementType type, const Dims& shape);
  // Output k as an existing value (a view sharing another value's buffer).
  void set(const Step& step, std::size_t k, TensorValue value);

  const TensorValue* value(Slot slot) const { return slots_[slot]; }
  void bind(Slot slot, TensorValue value);
  // Makes `slot` read a value kept elsewhere (a constant).
  void point(Slot slot, const TensorValue* value);
  // Drops a value no later step reads, freeing its buffer unless another
  // value shares it.
  void release(Slot slot);
  void setDestinations(std::vector<std::pair<Slot, OutputDestination>> destinations) {
    destinations_ = std::move(destinations);
  }

  const std::stop_token& stop() const { return stop_; }
  void setStop(std::stop_token stop) { stop_ = std::move(stop); }
  // Planned memory for the values (null: every value allocates), and where
  // the bytes each slot asks for are recorded (null: not recorded).
  void setArena(const Arena* arena) { arena_ = arena; }
  void setRecord(MemoryRecord* record) { record_ = record; }

 private:
  std::vector<const TensorValue*> slots_;
  std::vector<TensorValue> local_;
  std::vector<std::pair<Slot, OutputDestination>> destinations_;
  std::stop_token stop_;
  const Arena* arena_ = nullptr;
  MemoryRecord* record_ = nullptr;
};

// The shape a tensor type declares: -1 where a dimension is not fixed.
Dims declaredDims(const Type& type);
// Checks output k of `step`, as produced, against its declaration (throws
// KernelFault). A value of the declared fixed element count under a
// different fixed shape (a rank-0 scalar where [1] is declared, say) takes
// the declared shape.
void conform(const Step& step, std::size_t k, TensorValue& v);

// Runs `steps` in order in `frame`, checking each result against its
// declaration and releasing values after their last use. Throws MLError
// naming the operation that failed, or CancellationError.
void runSteps(const std::vector<Step>& steps, Frame& frame);

// What `prepare` sees of an operation at load.
class Prep {
 public:
  struct Operand {
    ElementType type = ElementType::fp32;  // run-time element type
    const Type* declared = nullptr;
    const TensorValue* constant = nullptr;  // known at load
  };

  Prep(const Operation& operation, const Function& function, std::vector<std::vector<Operand>> operands,
       std::vector<const Type*> outputs)
      : operation_(operation), function_(function), operands_(std::move(operands)), outputs_(std::move(outputs)) {}

  const Operation& operation() const { return operation_; }
  // The function's opset ("ios16", ...).
  const std::string& opset() const { return function_.opset; }
  // The opset as a number (15 for "ios15"); 0 when unknown.
  int opsetVersion() const;

  bool has(int parameter) const { return !operands_[static_cast<std::size_t>(parameter)].empty(); }
  std::size_t count(int parameter) const { return operands_[static_cast<std::size_t>(parameter)].size(); }
  ElementType type(int parameter, std::size_t k = 0) const { return operand(parameter, k).type; }
  const Type& declared(int parameter, std::size_t k = 0) const { return *operand(parameter, k).declared; }
  // The operand's value when known at load, else null (also when absent).
  const TensorValue* constant(int parameter, std::size_t k = 0) const;
  // The constant operand, failing as unsupported when it is only known at run time.
  const TensorValue& requireConstant(int parameter, std::size_t k = 0) const;
  // Requires the parameter to be given.
  void require(int parameter) const;

  std::size_t outputCount() const { return outputs_.size(); }
  ElementType outputType(std::size_t k) const { return runtimeType(outputs_.at(k)->elementType); }
  const Type& outputDeclared(std::size_t k) const { return *outputs_.at(k); }
  void requireOutputs(std::size_t minimum, std::size_t maximum) const;

  // Constant parameters read as numbers, text or lists, with defaults when
  // the parameter is absent.
  std::int64_t intParam(int parameter, std::int64_t fallback) const;
  double floatParam(int parameter, double fallback) const;
  bool boolParam(int parameter, bool fallback) const;
  std::string stringParam(int parameter, std::string_view fallback) const;
  std::vector<std::int64_t> intsParam(int parameter) const;

  // Fails the load: `unsupported` for what this runtime does not do,
  // `invalid` for a program that cannot be right.
  [[noreturn]] void unsupported(const std::string& what) const;
  [[noreturn]] void invalid(const std::string& what) const;
  // Requires operand k of the parameter to have one of `types`.
  void requireType(int parameter, std::initializer_list<ElementType> types, std::size_t k = 0) const;
  void requireFloat(int parameter, std::size_t k = 0) const;
  // "operation 'x'" for messages.
  std::string name() const;
  const char* parameterName(int parameter) const;
  void setParameterNames(const std::vector<std::string_view>* names) { names_ = names; }

  // The operation's nested blocks, bound (cond, while_loop); prepare may
  // move them into its parameters.
  std::vector<BlockPlan>& blocks() { return blocks_; }
  void setBlocks(std::vector<BlockPlan> blocks) { blocks_ = std::move(blocks); }
  // Iterations a while_loop may run before the prediction fails.
  std::int64_t loopLimit() const { return loopLimit_; }
  void setLoopLimit(std::int64_t limit) { loopLimit_ = limit; }

  // Results of prepare.
  Kernel kernel = nullptr;
  // False when the results may differ between runs on the same operands (an
  // unseeded random operation): such an operation is never evaluated at load.
  bool foldable = true;
  // The kernel may write its result over an operand of the same type and
  // size (it reads each element before writing that element).
  bool writesOverAnInput = false;
  std::shared_ptr<const void> parameters;
  template <class P>
  P& make() {
    auto p = std::make_shared<P>();
    P& ref = *p;
    parameters = std::move(p);
    return ref;
  }

 private:
  const Operand& operand(int parameter, std::size_t k) const;

  const Operation& operation_;
  const Function& function_;
  std::vector<std::vector<Operand>> operands_;
  std::vector<const Type*> outputs_;
  const std::vector<std::string_view>* names_ = nullptr;
  std::vector<BlockPlan> blocks_;
  std::int64_t loopLimit_ = 0;
};

// The definition of an operation type, or null when it is not implemented.
const OpDef* findOperation(std::string_view type);

// Registration of each family's definitions (one per source file).
void addElementwiseOperations(std::vector<OpDef>& defs);
void addReductionOperations(std::vector<OpDef>& defs);
void addTensorOperations(std::vector<OpDef>& defs);
void addPadOperations(std::vector<OpDef>& defs);
void addIndexingOperations(std::vector<OpDef>& defs);
void addConstexprOperations(std::vector<OpDef>& defs);
void addLinearOperations(std::vector<OpDef>& defs);
void addConvolutionOperations(std::vector<OpDef>& defs);
void addNormalizationOperations(std::vector<OpDef>& defs);
void addRecurrentOperations(std::vector<OpDef>& defs);
void addResampleOperations(std::vector<OpDef>& defs);
void addControlOperations(std::vector<OpDef>& defs);
void addRandomOperations(std::vector<OpDef>& defs);
void addSpaceOperations(std::vector<OpDef>& defs);

// An error inside a kernel at run time; the interpreter adds the operation.
class KernelFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform::ml::program
