// Weight decompression (the constexpr_* operations, whose parameters are
// all constants, so the interpreter evaluates them once at load) and the
// quantize/dequantize operations.
//
// Scales, offsets and palettes apply per block: a parameter of the data's
// rank whose every dimension divides the data's gives each element the entry
// of the block it falls in; a scalar applies to all elements, and a 1-D
// parameter with `axis` to the positions along that axis.
#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/weight_file.h"

namespace platform::ml::program {

namespace {

using namespace detail;

// Maps an element's position in the data to its entry in a blocked
// parameter (scale, offset, palette block).
class BlockMap {
 public:
  // `paramShape`: the parameter's shape (or its leading block dimensions);
  // `axis` >= 0 reads a 1-D parameter along that axis of the data.
  BlockMap(const Dims& data, const Dims& paramShape, std::int64_t axis = -1) : data_(data) {
    const std::size_t rank = data.size();
    Dims blocks;
    std::int64_t count = 1;
    for (std::size_t d = 0; d < paramShape.size(); ++d) count *= paramShape[d];
    if (count == 1) {
      for (std::size_t d = 0; d < rank; ++d) blocks.push(1);
    } else if (paramShape.size() == 1 && axis >= 0) {
      const auto a = static_cast<std::size_t>(normalizeAxis(axis, rank));
      if (paramShape[0] != data[a]) {
        throw KernelFault("a parameter of " + std::to_string(paramShape[0]) + " entries along axis " +
                          std::to_string(axis) + " of " + dimsText(data));
      }
      for (std::size_t d = 0; d < rank; ++d) blocks.push(d == a ? data[a] : 1);
    } else if (paramShape.size() == rank) {
      blocks = paramShape;
    } else {
      throw KernelFault("a parameter of shape " + dimsText(paramShape) + " does not fit data " + dimsText(data));
    }
    const Strides dense = denseStrides(blocks);
    for (std::size_t d = 0; d < rank; ++d) {
      if (blocks[d] <= 0 || data[d] % blocks[d] != 0) {
        throw KernelFault("blocks of " + dimsText(blocks) + " do not divide " + dimsText(data));
      }
      blockSize_[d] = data[d] / blocks[d];
      stride_[d] = dense[d];
    }
  }

  // Calls body(element, entry) for every element in row-major order.
  template <class Body>
  void forEach(Body&& body) const {
    const std::size_t rank = data_.size();
    std::int64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= data_[d];
    std::array<std::int64_t, kMaxRank> index{};
    for (std::int64_t i = 0; i < total; ++i) {
      std::int64_t entry = 0;
      for (std::size_t d = 0; d < rank; ++d) entry += index[d] / blockSize_[d] * stride_[d];
      body(i, entry);
      for (int d = static_cast<int>(rank) - 1; d >= 0; --d) {
        if (++index[static_cast<std::size_t>(d)] < data_[static_cast<std::size_t>(d)]) break;
        index[static_cast<std::size_t>(d)] = 0;
      }
    }
  }

  // The entry of the element at a multi-index.
  std::int64_t entry(const std::array<std::int64_t, kMaxRank>& index) const {
    std::int64_t e = 0;
    for (std::size_t d = 0; d < data_.size(); ++d) e += index[d] / blockSize_[d] * stride_[d];
    return e;
  }

 private:
  Dims data_;
  Strides blockSize_{};
  Strides stride_{};
};

// (data - offset) * scale per block, stored in the output's type.
void shiftScale(const TensorValue& data, const TensorValue& scale, const TensorValue* offset, std::int64_t axis,
                TensorValue& y) {
  const BlockMap scales(data.shape, scale.shape, axis);
  const std::vector<float> values = loadAll(data);
  const std::vector<float> s = loadAll(scale);
  std::vector<float> o;
  if (offset != nullptr) {
    if (offset->count != 1 && offset->count != scale.count) throw KernelFault("offset and scale differ in shape");
    o = loadAll(*offset);
  }
  std::vector<float> out(values.size());
  scales.forEach([&](std::int64_t i, std::int64_t e) {
    const float shift = o.empty() ? 0.0f : o[o.size() == 1 ? 0 : static_cast<std::size_t>(e)];
    out[static_cast<std::size_t>(i)] = (values[static_cast<std::size_t>(i)] - shift) * s[static_cast<std::size_t>(e)];
  });
  storeAll(out.data(), y);
}

// ---- affine dequantization, blockwise shift and scale, dequantize ----

struct DequantizeParams {
  int data = 0, zeroPoint = 1, scale = 2, axis = 3;
};

void runDequantize(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<DequantizeParams>();
  const TensorValue& data = frame.in(step, p.data);
  const TensorValue& scale = frame.in(step, p.scale);
  const TensorValue* zeroPoint = frame.optional(step, p.zeroPoint);
  const TensorValue* axisValue = p.axis >= 0 ? frame.optional(step, p.axis) : nullptr;
  const std::int64_t axis = axisValue != nullptr ? axisValue->integer(0) : -1;
  TensorValue& y = frame.out(step, 0, data.shape);
  shiftScale(data, scale, zeroPoint, axis, y);
}

template <int Data, int ZeroPoint, int Scale, int Axis>
void prepareDequantize(Prep& prep) {
  prep.require(Data);
  prep.require(Scale);
  prep.requireOutputs(1, 1);
  if (!isNumeric(prep.type(Data))) prep.unsupported(std::string(toString(prep.type(Data))) + " data");
  prep.requireFloat(Scale);
  if (!isFloatType(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  prep.make<DequantizeParams>() = {Data, ZeroPoint, Scale, Axis};
  prep.kernel = &runDequantize;
}

struct QuantizeParams {
  ElementType target = ElementType::int8;
};

void runQuantize(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const TensorValue* zeroPoint = frame.optional(step, 1);
  const TensorValue& scale = frame.in(step, 2);
  const TensorValue* axisValue = frame.optional(step, 3);
  const std::int64_t axis = axisValue != nullptr ? axisValue->integer(0) : -1;
  const BlockMap map(x.shape, scale.shape, axis);
  const std::vector<float> values = loadAll(x);
  const std::vector<float> s = loadAll(scale);
  const std::vector<float> z = zeroPoint != nullptr ? loadAll(*zeroPoint) : std::vector<float>();
  if (z.size() > 1 && z.size() != s.size()) throw KernelFault("zero_point and scale differ in shape");
  const bool isSigned = step.parametersAs<QuantizeParams>().target == ElementType::int8;
  const float lo = isSigned ? -128.0f : 0.0f, hi = isSigned ? 127.0f : 255.0f;
  std::vector<std::int64_t> out(values.size());
  map.forEach([&](std::int64_t i, std::int64_t e) {
    const float shift = z.empty() ? 0.0f : z[z.size() == 1 ? 0 : static_cast<std::size_t>(e)];
    float q = std::nearbyint(values[static_cast<std::size_t>(i)] / s[static_cast<std::size_t>(e)]) + shift;
    if (q != q) q = 0.0f;
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(std::min(std::max(q, lo), hi));
  });
  TensorValue& y = frame.out(step, 0, x.shape);
  if (!out.empty()) intStorer(y.type)(out.data(), y.data, 0, out.size());
}

void prepareQuantize(Prep& prep) {
  prep.require(0);
  prep.require(2);
  prep.requireFloat(0);
  prep.requireFloat(2);
  const std::string dtype = prep.stringParam(4, "");
  auto& p = prep.make<QuantizeParams>();
  if (dtype == "int8") {
    p.target = ElementType::int8;
  } else if (dtype == "uint8") {
    p.target = ElementType::uint8;
  } else {
    prep.unsupported("output_dtype '" + dtype + "'");
  }
  if (prep.outputType(0) != p.target) prep.invalid("its output is not " + dtype);
  prep.kernel = &runQuantize;
}

// ---- cast ----

void runConstexprCast(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  TensorValue& y = frame.out(step, 0, x.shape);
  if (isFloatType(y.type) || isFloatType(x.type)) {
    const std::vector<float> values = loadAll(x);
    storeAll(values.data(), y);
  } else {
    std::vector<std::int64_t> values(static_cast<std::size_t>(x.count));
    if (x.count > 0) {
      intLoader(x.type)(x.data, 0, 1, values.size(), values.data());
      intStorer(y.type)(values.data(), y.data, 0, values.size());
    }
  }
}

void prepareConstexprCast(Prep& prep) {
  prep.require(0);
  if (!isNumeric(prep.type(0)) || !isNumeric(prep.outputType(0))) prep.unsupported("these element types");
  prep.kernel = &runConstexprCast;
}

// ---- palettes (lookup tables) ----

// Unpacked entries of a packed uint8 buffer, `bits` wide.
std::vector<std::uint8_t> unpack(const TensorValue& packed, int bits, std::int64_t count) {
  if (packed.type != ElementType::uint8 && packed.type != ElementType::int8) throw KernelFault("packed data is not bytes");
  const auto needed = static_cast<std::uint64_t>((count * bits + 7) / 8);
  if (static_cast<std::uint64_t>(packed.count) < needed) {
    throw KernelFault("packed data holds " + std::to_string(packed.count) + " bytes, " + std::to_string(needed) +
                      " needed");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  unpackBits(std::span<const std::byte>(packed.data, static_cast<std::size_t>(packed.count)), bits, false,
             static_cast<std::uint64_t>(count), reinterpret_cast<std::byte*>(out.data()));
  return out;
}

std::vector<std::uint8_t> bytesOf(const TensorValue& v) {
  if (v.type != ElementType::uint8 && v.type != ElementType::int8 && v.type != ElementType::boolean) {
    throw KernelFault("indices are not small unsigned integers");
  }
  return std::vector<std::uint8_t>(v.as<std::uint8_t>(), v.as<std::uint8_t>() + v.count);
}

// A palette: lut [blocks..., palettes, vectorSize] over a tensor of index
// positions `positions`, decoding along `vectorAxis`.
struct Palette {
  const TensorValue* lut = nullptr;
  Dims blocks;
  std::int64_t palettes = 0;
  std::int64_t vectorSize = 1;
  std::size_t vectorAxis = 0;
};

Palette palette(const TensorValue& lut, const Dims& positions, const TensorValue* vectorAxis) {
  if (lut.rank() != positions.size() + 2) {
    throw KernelFault("lut " + dimsText(lut.shape) + " does not fit indices " + dimsText(positions));
  }
  Palette p;
  p.lut = &lut;
  for (std::size_t d = 0; d < positions.size(); ++d) p.blocks.push(lut.shape[d]);
  p.palettes = lut.shape[positions.size()];
  p.vectorSize = lut.shape[positions.size() + 1];
  if (p.vectorSize > 1) {
    if (vectorAxis == nullptr) throw KernelFault("vector_axis is missing for a vector palette");
    p.vectorAxis = static_cast<std::size_t>(normalizeAxis(vectorAxis->integer(0), positions.size(), "vector_axis"));
  }
  return p;
}

Dims expandedShape(const Dims& positions, const Palette& p) {
  Dims shape = positions;
  if (p.vectorSize > 1) shape[p.vectorAxis] *= p.vectorSize;
  return shape;
}

// Decodes the palette entries at `positions` (row-major index order of a
// tensor of that shape) into the dense output, position k taking index
// `indexOf(k)`; positions for which `take(k)` is false are left as they are.
template <class IndexOf, class Take>
void decode(const Palette& p, const Dims& positions, IndexOf indexOf, Take take, std::vector<float>& out) {
  const std::vector<float> lut = loadAll(*p.lut);
  const BlockMap blocks(positions, p.blocks);
  const Dims shape = expandedShape(positions, p);
  const Strides outStrides = denseStrides(shape);
  std::array<std::int64_t, kMaxRank> index{};
  std::int64_t total = 1;
  for (std::size_t d = 0; d < positions.size(); ++d) total *= positions[d];
  for (std::int64_t k = 0; k < total; ++k) {
    if (take(k)) {
      const std::int64_t entry = indexOf(k);
      if (entry < 0 || entry >= p.palettes) {
        throw KernelFault("palette index " + std::to_string(entry) + " is out of range for " +
                          std::to_string(p.palettes) + " entries");
      }
      const std::int64_t base = (blocks.entry(index) * p.palettes + entry) * p.vectorSize;
      std::int64_t at = 0;
      for (std::size_t d = 0; d < positions.size(); ++d) {
        at += (d == p.vectorAxis && p.vectorSize > 1 ? index[d] * p.vectorSize : index[d]) * outStrides[d];
      }
      const std::int64_t step = p.vectorSize > 1 ? outStrides[p.vectorAxis] : 0;
      for (std::int64_t v = 0; v < p.vectorSize; ++v) {
        out[static_cast<std::size_t>(at + v * step)] = lut[static_cast<std::size_t>(base + v)];
      }
    }
    for (int d = static_cast<int>(positions.size()) - 1; d >= 0; --d) {
      if (++index[static_cast<std::size_t>(d)] < positions[static_cast<std::size_t>(d)]) break;
      index[static_cast<std::size_t>(d)] = 0;
    }
  }
}

int paletteBits(std::int64_t entries) {
  for (const int bits : {1, 2, 3, 4, 6, 8}) {
    if (entries == (std::int64_t{1} << bits)) return bits;
  }
  throw KernelFault("a lookup table of " + std::to_string(entries) + " entries");
}

void runLutToDense(const Step& step, Frame& frame) {
  const TensorValue& indices = frame.in(step, 0);
  const TensorValue& lut = frame.in(step, 1);
  if (const TensorValue* shapeValue = frame.optional(step, 2)) {
    // Packed indices into a one-dimensional palette, decoded to `shape`.
    const Dims shape = toDims(*shapeValue);
    const std::int64_t count = checkedCount(shape.span());
    if (lut.rank() != 1) throw KernelFault("the lookup table must be one-dimensional");
    const std::vector<std::uint8_t> entries = unpack(indices, paletteBits(lut.count), count);
    const std::vector<float> table = loadAll(lut);
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = table[entries[i]];
    TensorValue& y = frame.out(step, 0, shape);
    storeAll(out.data(), y);
    return;
  }
  const Palette p = palette(lut, indices.shape, frame.optional(step, 3));
  const std::vector<std::uint8_t> entries = bytesOf(indices);
  TensorValue& y = frame.out(step, 0, expandedShape(indices.shape, p));
  std::vector<float> out(static_cast<std::size_t>(y.count));
  decode(p, indices.shape, [&](std::int64_t k) { return entries[static_cast<std::size_t>(k)]; },
         [](std::int64_t) { return true; }, out);
  storeAll(out.data(), y);
}

void prepareLutToDense(Prep& prep) {
  prep.require(0);
  prep.require(1);
  if (!isNumeric(prep.type(1)) || prep.type(1) != prep.outputType(0)) prep.unsupported("this lookup table type");
  prep.kernel = &runLutToDense;
}

// ---- sparse tensors ----

std::vector<std::uint8_t> maskBits(const TensorValue& mask, std::int64_t count, bool packed) {
  if (packed) return unpack(mask, 1, count);
  std::vector<std::uint8_t> bits = bytesOf(mask);
  for (auto& b : bits) b = b != 0;
  return bits;
}

void runSparseToDense(const Step& step, Frame& frame) {
  const TensorValue& values = frame.in(step, 0);
  const TensorValue& mask = frame.in(step, 1);
  const TensorValue* shapeValue = frame.optional(step, 2);
  const Dims shape = shapeValue != nullptr ? toDims(*shapeValue) : mask.shape;
  const std::int64_t count = checkedCount(shape.span());
  const std::vector<std::uint8_t> bits = maskBits(mask, count, shapeValue != nullptr);
  TensorValue& y = frame.out(step, 0, shape);
  if (values.type != y.type) throw KernelFault("nonzero_data and the output differ in type");
  const std::size_t size = y.elementSize();
  std::memset(y.data, 0, y.byteSize());
  std::int64_t next = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (bits[static_cast<std::size_t>(i)] == 0) continue;
    if (next >= values.count) throw KernelFault("the mask has more set bits than nonzero_data has values");
    std::memcpy(y.data + static_cast<std::size_t>(i) * size, values.data + static_cast<std::size_t>(next) * size, size);
    ++next;
  }
  if (next != values.count) throw KernelFault("the mask has fewer set bits than nonzero_data has values");
}

void prepareSparseToDense(Prep& prep) {
  prep.require(0);
  prep.require(1);
  if (prep.type(0) != prep.outputType(0)) prep.unsupported("nonzero_data of another type than the output");
  prep.kernel = &runSparseToDense;
}

// Positions (row-major) of the set bits of a mask.
std::vector<std::int64_t> setPositions(const std::vector<std::uint8_t>& bits) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != 0) out.push_back(static_cast<std::int64_t>(i));
  }
  return out;
}

void writeMask(TensorValue& y, const std::vector<std::uint8_t>& bits) {
  for (std::size_t i = 0; i < bits.size(); ++i) y.mutableAs<std::uint8_t>()[i] = bits[i];
}

void runLutToSparse(const Step& step, Frame& frame) {
  const TensorValue& mask = frame.in(step, 0);
  const TensorValue& nonzero = frame.in(step, 1);
  const TensorValue& lut = frame.in(step, 2);
  const Palette p = palette(lut, mask.shape, frame.optional(step, 3));
  const std::vector<std::uint8_t> bits = maskBits(mask, mask.count, false);
  const std::vector<std::int64_t> positions = setPositions(bits);
  const std::vector<std::uint8_t> entries = bytesOf(nonzero);
  if (entries.size() != positions.size()) throw KernelFault("the mask and indices_nonzero_data differ in count");
  std::vector<std::int64_t> rank(bits.size(), -1);
  for (std::size_t k = 0; k < positions.size(); ++k) rank[static_cast<std::size_t>(positions[k])] = static_cast<std::int64_t>(k);
  // Decode into a dense tensor of the expanded shape, then keep the set positions.
  const Dims shape = expandedShape(mask.shape, p);
  std::vector<float> dense(static_cast<std::size_t>(checkedCount(shape.span())), 0.0f);
  decode(p, mask.shape, [&](std::int64_t k) { return entries[static_cast<std::size_t>(rank[static_cast<std::size_t>(k)])]; },
         [&](std::int64_t k) { return bits[static_cast<std::size_t>(k)] != 0; }, dense);
  std::vector<std::uint8_t> expanded(dense.size(), 0);
  {
    std::vector<float> marks(dense.size(), 0.0f);
    // The expanded mask: every set position covers its whole vector.
    Palette unit = p;
    std::vector<float> ones(static_cast<std::size_t>(lut.count), 1.0f);
    TensorValue onesValue = lut;
    onesValue.type = ElementType::fp32;
    onesValue.data = reinterpret_cast<std::byte*>(ones.data());
    unit.lut = &onesValue;
    decode(unit, mask.shape, [&](std::int64_t k) { return entries[static_cast<std::size_t>(rank[static_cast<std::size_t>(k)])]; },
           [&](std::int64_t k) { return bits[static_cast<std::size_t>(k)] != 0; }, marks);
    for (std::size_t i = 0; i < marks.size(); ++i) expanded[i] = marks[i] != 0.0f;
  }
  std::vector<float> values;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (expanded[i] != 0) values.push_back(dense[i]);
  }
  TensorValue& outMask = frame.out(step, 0, shape);
  writeMask(outMask, expanded);
  Dims valueShape;
  valueShape.push(static_cast<std::int64_t>(values.size()));
  TensorValue& outValues = frame.out(step, 1, valueShape);
  storeAll(values.data(), outValues);
}

void prepareLutToSparse(Prep& prep) {
  for (int p = 0; p < 3; ++p) prep.require(p);
  prep.requireOutputs(2, 2);
  if (prep.outputType(0) != ElementType::uint8 || prep.outputType(1) != prep.type(2)) {
    prep.unsupported("these output types");
  }
  prep.kernel = &runLutToSparse;
}

void runSparseShiftScale(const Step& step, Frame& frame) {
  const TensorValue& mask = frame.in(step, 0);
  const TensorValue& nonzero = frame.in(step, 1);
  const TensorValue& scale = frame.in(step, 2);
  const TensorValue* offset = frame.optional(step, 3);
  const std::vector<std::uint8_t> bits = maskBits(mask, mask.count, false);
  const std::vector<std::int64_t> positions = setPositions(bits);
  if (static_cast<std::int64_t>(positions.size()) != nonzero.count) {
    throw KernelFault("the mask and nonzero_data differ in count");
  }
  if (offset != nullptr && offset->count != 1 && offset->count != scale.count) {
    throw KernelFault("offset and scale differ in shape");
  }
  const BlockMap blocks(mask.shape, scale.shape);
  std::vector<std::int64_t> entryOf(bits.size());
  blocks.forEach([&](std::int64_t i, std::int64_t e) { entryOf[static_cast<std::size_t>(i)] = e; });
  const std::vector<float> values = loadAll(nonzero);
  const std::vector<float> s = loadAll(scale);
  const std::vector<float> o = offset != nullptr ? loadAll(*offset) : std::vector<float>();
  std::vector<float> out(values.size());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const auto e = static_cast<std::size_t>(entryOf[static_cast<std::size_t>(positions[k])]);
    const float shift = o.empty() ? 0.0f : o[o.size() == 1 ? 0 : e];
    out[k] = (values[k] - shift) * s[e];
  }
  TensorValue& outMask = frame.out(step, 0, mask.shape);
  writeMask(outMask, bits);
  TensorValue& outValues = frame.out(step, 1, nonzero.shape);
  storeAll(out.data(), outValues);
}

void prepareSparseShiftScale(Prep& prep) {
  for (int p = 0; p < 3; ++p) prep.require(p);
  prep.requireOutputs(2, 2);
  prep.requireFloat(2);
  if (prep.outputType(0) != ElementType::uint8 || !isFloatType(prep.outputType(1))) prep.unsupported("these output types");
  prep.kernel = &runSparseShiftScale;
}

}  // namespace

void addConstexprOperations(std::vector<OpDef>& defs) {
  defs.push_back({"constexpr_affine_dequantize", {"quantized_data", "zero_point", "scale", "axis"},
                  &prepareDequantize<0, 1, 2, 3>});
  defs.push_back({"constexpr_blockwise_shift_scale", {"data", "scale", "offset"}, &prepareDequantize<0, 2, 1, -1>});
  defs.push_back({"dequantize", {"input", "zero_point", "scale", "axis"}, &prepareDequantize<0, 1, 2, 3>});
  defs.push_back({"quantize", {"input", "zero_point", "scale", "axis", "output_dtype"}, &prepareQuantize});
  defs.push_back({"constexpr_cast", {"source_val", "output_dtype"}, &prepareConstexprCast});
  defs.push_back({"constexpr_lut_to_dense", {"indices", "lut", "shape", "vector_axis"}, &prepareLutToDense});
  defs.push_back({"constexpr_sparse_to_dense", {"nonzero_data", "mask", "shape"}, &prepareSparseToDense});
  defs.push_back({"constexpr_lut_to_sparse", {"indices_mask", "indices_nonzero_data", "lut", "vector_axis"},
                  &prepareLutToSparse});
  defs.push_back({"constexpr_sparse_blockwise_shift_scale", {"data_mask", "nonzero_data", "scale", "offset"},
                  &prepareSparseShiftScale});
}

}  // namespace platform::ml::program
