#include "platform/ml/program/operation_kernel.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/program_error.h"

namespace platform::ml::program {

// ---- the operation table ----

const OpDef* findOperation(std::string_view type) {
  static const std::unordered_map<std::string_view, OpDef> table = [] {
    std::vector<OpDef> defs;
    addElementwiseOperations(defs);
    addReductionOperations(defs);
    addTensorOperations(defs);
    addPadOperations(defs);
    addIndexingOperations(defs);
    addConstexprOperations(defs);
    addLinearOperations(defs);
    addConvolutionOperations(defs);
    addNormalizationOperations(defs);
    addRecurrentOperations(defs);
    addResampleOperations(defs);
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

namespace {
std::atomic<std::uint64_t> unplannedBuffers{0};
}  // namespace

std::uint64_t unplannedBufferCount() { return unplannedBuffers.load(std::memory_order_relaxed); }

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
  if (record_ != nullptr && type != ElementType::string) record_->bytes[slot] = std::max(record_->bytes[slot], bytes);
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
    if (arena_->planned(slot)) unplannedBuffers.fetch_add(1, std::memory_order_relaxed);
  }
  if (k == 0 && step.reuse >= 0) {
    const Slot from = step.operands[static_cast<std::size_t>(step.reuse)];
    const TensorValue& candidate = local_[from];
    if (slots_[from] == &candidate && candidate.type == type && !candidate.isList() && candidate.ownsFreshBuffer() &&
        candidate.owner.use_count() == 1 && candidate.count == count) {
      v = candidate;
      v.shape = shape;
      slots_[slot] = &v;
      if (record_ != nullptr) record_->makers[v.owner] = slot;
      return v;
    }
  }
  v = TensorValue::allocate(type, shape);
  slots_[slot] = &v;
  if (record_ != nullptr) record_->makers[v.owner] = slot;
  return v;
}

void Frame::set(const Step& step, std::size_t k, TensorValue value) {
  const Slot slot = step.outputs[k];
  if (record_ != nullptr && value.owner) {
    const auto maker = record_->makers.find(value.owner);
    if (maker != record_->makers.end() && maker->second != slot) record_->viewOf[slot] = maker->second;
  }
  bind(slot, std::move(value));
}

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

bool Arena::planned(Slot slot) const { return slot < leases_.size() && leases_[slot] != nullptr; }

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

// ---- declarations ----

Dims declaredDims(const Type& type) {
  Dims d;
  for (const auto& dim : type.shape) d.push(dim.isFixed() ? dim.size : -1);
  return d;
}

namespace {

bool fullyFixed(const Dims& d) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] < 0) return false;
  }
  return true;
}

}  // namespace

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

}  // namespace platform::ml::program
