#include "platform/ml/multi_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/ml/data_type.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model_configuration.h"

namespace platform::ml {
namespace {

MLError::Code errorCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const MLError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no MLError";
  return MLError::Code::generic;
}

TEST(DataTypeNames, RawCodesNamesAndSizes) {
  struct Case {
    DataType type;
    std::int32_t code;
    const char* name;
    std::size_t size;
  };
  for (const Case& c : {Case{DataType::float16, 65552, "float16", 2}, Case{DataType::float32, 65568, "float32", 4},
                        Case{DataType::float64, 65600, "float64", 8}, Case{DataType::int32, 131104, "int32", 4}}) {
    EXPECT_EQ(rawValue(c.type), c.code);
    EXPECT_EQ(dataTypeFromRawValue(c.code), c.type);
    EXPECT_EQ(toString(c.type), c.name);
    EXPECT_EQ(elementSize(c.type), c.size);
  }
  EXPECT_FALSE(dataTypeFromRawValue(0).has_value());
}

TEST(ComputeUnitsNames, KnownAndUnknown) {
  EXPECT_EQ(toString(ComputeUnits::cpuOnly), "cpuOnly");
  EXPECT_EQ(toString(ComputeUnits::cpuAndGPU), "cpuAndGPU");
  EXPECT_EQ(toString(ComputeUnits::all), "all");
  EXPECT_EQ(toString(ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  EXPECT_EQ(toString(static_cast<ComputeUnits>(7)), "unknown(7)");
  EXPECT_EQ(computeUnitsFromRawValue(3), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(computeUnitsFromRawValue(4).has_value());
}

TEST(MultiArray, MakeIsDenseAlignedZeroedAndAHandle) {
  MultiArray a = MultiArray::make({2, 3, 4}, DataType::float32);
  EXPECT_EQ(a.strides(), (Strides{12, 4, 1}));
  EXPECT_EQ(a.count(), 24);
  EXPECT_TRUE(a.isContiguous());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
  for (std::int64_t i = 0; i < a.count(); ++i) ASSERT_EQ(a[i], 0.0);
  MultiArray copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a.clone() == a);
  copy.setValue({1, 2, 3}, 5.0);
  EXPECT_EQ(a[23], 5.0);

  MultiArray scalar = MultiArray::make({}, DataType::int32);
  EXPECT_EQ(scalar.count(), 1);
  MultiArray empty = MultiArray::make({3, 0}, DataType::float16);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.storageCount(), 0);
  EXPECT_NE(empty.data(), nullptr);
}

TEST(MultiArray, RefusesInvalidShapesStridesAndOffsets) {
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(errorCode([] { MultiArray::make({2, -1}, DataType::float32); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([&] { MultiArray::make({huge, 4}, DataType::float32); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([] { MultiArray::make({2, 2}, DataType::float32, {2}); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([] { MultiArray::make({2, 2}, DataType::float32, {-2, 1}); }),
            MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([&] { MultiArray::make({4, 2}, DataType::float32, {huge, 1}); }),
            MLError::Code::invalidArgument);

  MultiArray source = MultiArray::make({4, 4}, DataType::float32);
  EXPECT_EQ(errorCode([&] { MultiArray::view(source, -1, {4}, {1}); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([&] { MultiArray::view(source, 13, {4}, {1}); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([&] { MultiArray::view(source, 0, {5, 4}, {4, 1}); }), MLError::Code::invalidArgument);
  EXPECT_NO_THROW(MultiArray::view(source, 12, {4}, {1}));
}

TEST(MultiArray, ElementAccessHonoursPaddedStrides) {
  // Rows of 3 padded to 16 elements.
  MultiArray a = MultiArray::make({2, 3}, DataType::float32, {16, 1});
  EXPECT_EQ(a.storageCount(), 19);
  EXPECT_FALSE(a.isContiguous());
  for (std::int64_t i = 0; i < 6; ++i) a.setValue(i, static_cast<double>(i + 1));
  const float* raw = a.dataAs<float>();
  EXPECT_EQ(raw[0], 1.0f);
  EXPECT_EQ(raw[2], 3.0f);
  EXPECT_EQ(raw[3], 0.0f);  // padding untouched
  EXPECT_EQ(raw[16], 4.0f);
  EXPECT_EQ(a.value({1, 2}), 6.0);
  EXPECT_EQ(a.toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(errorCode([&] { a.value(6); }), MLError::Code::invalidArgument);
  EXPECT_EQ(errorCode([&] { a.value({0, 3}); }), MLError::Code::invalidArgument);

  a.fill(0.5);
  EXPECT_EQ(raw[3], 0.0f);
  EXPECT_EQ(raw[18], 0.5f);
}

TEST(MultiArray, ReadsAndWritesEveryElementType) {
  for (DataType t : {DataType::float16, DataType::float32, DataType::float64, DataType::int32}) {
    MultiArray a = MultiArray::make({3}, t);
    a.setValue(0, 1.5);
    a.setValue(1, -2.0);
    a.setValue(2, 3e9);
    EXPECT_EQ(a[1], -2.0) << toString(t);
    if (t == DataType::int32) {
      EXPECT_EQ(a[0], 1.0);
      EXPECT_EQ(a[2], 2147483647.0);  // saturates
    } else {
      EXPECT_EQ(a[0], 1.5) << toString(t);
    }
  }
  MultiArray h = MultiArray::make({1}, DataType::float16);
  h.setValue(0, 1.0);
  EXPECT_EQ(h.dataAs<std::uint16_t>()[0], 0x3C00);
}

TEST(MultiArray, Int32ValueIsCheckedRatherThanCast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double stored;
    std::optional<std::int32_t> read;
  } cases[] = {
      {42.0, 42},          {-7.9, -7},           {2147483647.5, 2147483647}, {-2147483648.5, -2147483648},
      {2147483648.0, {}},  {-2147483649.0, {}},  {1e300, {}},                {nan, {}},
      {inf, {}},           {-inf, {}},
  };
  MultiArray a = MultiArray::make({1}, DataType::float64);
  for (const auto& c : cases) {
    a.setValue(0, c.stored);
    EXPECT_EQ(a.int32Value(0), c.read) << c.stored;
  }
  MultiArray halves = MultiArray::make({1}, DataType::float16);
  halves.setValue(0, inf);
  EXPECT_EQ(halves.int32Value(0), std::nullopt);
  MultiArray ints = MultiArray::make({1}, DataType::int32);
  ints.setValue(0, -5);
  EXPECT_EQ(ints.int32Value(0), -5);
}

TEST(MultiArray, IsContiguousIgnoresStridesOfUnitDimensions) {
  struct Case {
    Shape shape;
    Strides strides;
    bool contiguous;
  };
  float buffer[64] = {};
  for (const Case& c : {Case{{1, 5, 1}, {5, 1, 99}, true}, Case{{2, 3}, {1, 2}, false}, Case{{2, 3}, {3, 1}, true},
                        Case{{2, 3}, {4, 1}, false}, Case{{4}, {2}, false}}) {
    MultiArray a = MultiArray::wrap(buffer, c.shape, DataType::float32, c.strides, {});
    EXPECT_EQ(a.isContiguous(), c.contiguous) << formatShape(c.shape) << formatShape(c.strides);
  }
}

TEST(MultiArray, ViewKeepsSourceAliveAndSharesMemory) {
  MultiArray view;
  {
    MultiArray source = MultiArray::make({2, 8}, DataType::float32);
    for (std::int64_t i = 0; i < 16; ++i) source.setValue(i, static_cast<double>(i));
    view = MultiArray::view(source, 8, {2, 4}, {4, 1});
    view.setValue({0, 0}, 100.0);
    EXPECT_EQ(source[8], 100.0);
  }
  // The source handle is gone; the view still reads its memory.
  EXPECT_EQ(view.toFloatVector(), (std::vector<float>{100, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(MultiArray, WrapRunsDeallocatorOnceAfterLastHandleAndViews) {
  int freed = 0;
  auto* buffer = new float[4]{1, 2, 3, 4};
  {
    MultiArray a = MultiArray::wrap(buffer, {4}, DataType::float32, {1}, [&](void* p) {
      ++freed;
      delete[] static_cast<float*>(p);
    });
    MultiArray v = MultiArray::view(a, 2, {2}, {1});
    a = MultiArray();
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(v[1], 4.0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(MultiArray, CopyValuesConvertsTypesAndLayouts) {
  MultiArray src = MultiArray::make({2, 3}, DataType::float32, {16, 1});
  for (std::int64_t i = 0; i < 6; ++i) src.setValue(i, static_cast<double>(i) * 0.5);
  MultiArray dst = MultiArray::make({6}, DataType::float16);
  dst.copyValuesFrom(src);
  EXPECT_EQ(dst.toFloatVector(), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
  EXPECT_EQ(src.converted(DataType::float64).toDoubleVector(), (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5}));
  MultiArray sameShape = MultiArray::make({2, 3}, DataType::float16);
  sameShape.copyValuesFrom(src);
  EXPECT_EQ(sameShape.toFloatVector(), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
  EXPECT_EQ(errorCode([&] { MultiArray::make({5}, DataType::float32).copyValuesFrom(src); }),
            MLError::Code::invalidArgument);

  // Overlapping views of one buffer: every value is read before it is overwritten.
  MultiArray buffer = MultiArray::make({6}, DataType::int32);
  for (std::int64_t i = 0; i < 6; ++i) buffer.setValue(i, static_cast<double>(i));
  MultiArray::view(buffer, 1, {5}, {1}).copyValuesFrom(MultiArray::view(buffer, 0, {5}, {1}));
  EXPECT_EQ(buffer.toDoubleVector(), (std::vector<double>{0, 0, 1, 2, 3, 4}));
  MultiArray::view(buffer, 0, {3}, {2}).copyValuesFrom(MultiArray::view(buffer, 1, {3}, {1}));
  EXPECT_EQ(buffer.toDoubleVector(), (std::vector<double>{0, 0, 1, 2, 2, 4}));
}

TEST(FeatureValues, TypesAndProviderLookup) {
  MultiArray a = MultiArray::make({2}, DataType::float32);
  DictionaryFeatureProvider p{{"x", a}, {"n", FeatureValue::int64(3)}, {"s", FeatureValue::string("hi")}};
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"n", "s", "x"}));
  EXPECT_TRUE(p.featureValue("x")->multiArrayValue() == a);
  EXPECT_EQ(p.featureValue("n")->type(), FeatureType::int64);
  EXPECT_EQ(p.featureValue("n")->int64Value(), 3);
  EXPECT_FALSE(p.featureValue("n")->multiArrayValue());
  EXPECT_FALSE(p.featureValue("missing").has_value());
  EXPECT_FALSE(p.multiArray("s"));
  EXPECT_EQ(FeatureValue().type(), FeatureType::invalid);
  EXPECT_EQ(FeatureValue(MultiArray()).type(), FeatureType::invalid);
}

}  // namespace
}  // namespace platform::ml
