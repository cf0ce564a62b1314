#include "platform/ml/program/weight_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/ml/program/program_error.h"
#include "test_support/ml/bundle_writer.h"

namespace platform::ml::program {
namespace {

using test_support::ml::WeightFileWriter;
using Bytes = std::vector<std::byte>;

void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void putU64(Bytes& b, std::size_t at, std::uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

// A header (count 1, version 2) and one record at 64.
Bytes image(std::uint32_t code, std::uint64_t size, std::uint64_t dataOffset, std::size_t fileLength,
            std::uint64_t padding = 0) {
  Bytes b(fileLength);
  putU32(b, 0, 1);
  putU32(b, 4, 2);
  if (fileLength >= 128) {
    putU32(b, 64, 0xDEADBEEF);
    putU32(b, 68, code);
    putU64(b, 72, size);
    putU64(b, 80, dataOffset);
    putU64(b, 88, padding);
  }
  b.resize(fileLength);
  return b;
}

struct BrokenCase {
  const char* name;
  Bytes bytes;
  std::uint64_t offset;
  ProgramError::Kind kind;
  const char* message;
};

TEST(WeightFileTest, BrokenImagesAreClassified) {
  Bytes wrongSentinel = image(2, 4, 128, 192);
  putU32(wrongSentinel, 64, 0xDEADBEEE);
  Bytes version1 = image(2, 4, 128, 192);
  putU32(version1, 4, 1);
  const Bytes headerOnly = image(2, 0, 0, 64);
  const std::vector<BrokenCase> cases = {
      {"truncated header", Bytes(headerOnly.begin(), headerOnly.begin() + 8), 64,
       ProgramError::Kind::corrupt, "header is truncated"},
      {"header only", image(2, 0, 0, 64), 64, ProgramError::Kind::corrupt, "outside the weight file"},
      {"record cut short", image(2, 4, 128, 100), 64, ProgramError::Kind::corrupt, "outside the weight file"},
      {"offset inside the header", image(2, 4, 128, 192), 0, ProgramError::Kind::corrupt, "outside the weight file"},
      {"offset past the end", image(2, 4, 128, 192), 4096, ProgramError::Kind::corrupt, "outside the weight file"},
      {"offset near 2^64", image(2, 4, 128, 192), ~std::uint64_t{0} - 8, ProgramError::Kind::corrupt,
       "outside the weight file"},
      {"wrong sentinel", wrongSentinel, 64, ProgramError::Kind::corrupt, "no valid sentinel"},
      {"data offset past the end", image(2, 4, 4096, 192), 64, ProgramError::Kind::corrupt, "reach past the end"},
      {"size past the end", image(2, 9, 128, 136), 64, ProgramError::Kind::corrupt, "reach past the end"},
      {"size overflowing with the offset", image(2, ~std::uint64_t{0} - 64, 128, 192), 64,
       ProgramError::Kind::corrupt, "reach past the end"},
      {"padding of 8 bits", image(11, 2, 128, 192, 8), 64, ProgramError::Kind::corrupt, "invalid padding"},
      {"padding not a multiple of the width", image(11, 2, 128, 192, 3), 64, ProgramError::Kind::corrupt,
       "invalid padding"},
      {"padding on a whole-byte type", image(2, 4, 128, 192, 4), 64, ProgramError::Kind::corrupt, "padding bits"},
      {"size not a whole element", image(2, 6, 128, 192), 64, ProgramError::Kind::corrupt, "not a whole number"},
      {"unknown type code", image(0xFFFF, 8, 128, 192), 64, ProgramError::Kind::unsupported, "type code 65535"},
      {"storage version 1", version1, 64, ProgramError::Kind::unsupported, "storage version 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto file = WeightFile::fromMemory(c.bytes);
      file->record(c.offset);
      ADD_FAILURE() << "no error";
    } catch (const ProgramError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WeightFileTest, DeclarationMustMatchTheBlob) {
  WeightFileWriter writer;
  const auto offset = writer.add(ElementType::int8, {1, 2, 3, 4});
  const auto bytes = writer.bytes();
  const auto file = WeightFile::fromMemory(bytes);
  EXPECT_THROW(file->tensor(offset, ElementType::uint8, {4}, file), ProgramError);  // type differs
  EXPECT_THROW(file->tensor(offset, ElementType::int8, {5}, file), ProgramError);   // count differs
  EXPECT_THROW(file->tensor(offset, ElementType::int8, {-4}, file), ProgramError);  // invalid shape
  EXPECT_EQ(file->tensor(offset, ElementType::int8, {2, 2}, file).valueAsDouble(3), 4);
}

struct TypeCase {
  ElementType type;
  std::vector<double> values;
  std::vector<double> expected;  // as read back
  std::uint64_t paddingBits;
};

TEST(WeightFileTest, EveryElementTypeReadsBack) {
  const std::vector<TypeCase> cases = {
      {ElementType::fp16, {1.5, -0.25, 0x1p-24, 65504}, {1.5, -0.25, 0x1p-24, 65504}, 0},
      {ElementType::fp32, {2, -3, 5, -7, 0x1p-149}, {2, -3, 5, -7, 0x1p-149}, 0},
      {ElementType::bf16, {1, -2.5, 1.00390625}, {1, -2.5, 1}, 0},  // a tie rounds to even
      {ElementType::fp8e4m3fn, {1, -448, 0x1p-9, 0.3}, {1, -448, 0x1p-9, 0.3125}, 0},
      {ElementType::fp8e5m2, {1, -57344, 0x1p-16, 0.3}, {1, -57344, 0x1p-16, 0.3125}, 0},
      {ElementType::uint8, {0, 255, 7}, {0, 255, 7}, 0},
      {ElementType::int8, {-128, -1, 0, 127}, {-128, -1, 0, 127}, 0},
      {ElementType::int16, {-6000, 126}, {-6000, 126}, 0},
      {ElementType::uint16, {59600, 126}, {59600, 126}, 0},
      {ElementType::int32, {3108, -2147483648.0}, {3108, -2147483648.0}, 0},
      {ElementType::uint32, {3108, 48879, 4294967295.0}, {3108, 48879, 4294967295.0}, 0},
      // Sub-byte: the last byte's unused high bits are padding.
      {ElementType::int4, {-8, 7, -1, 0, 3}, {-8, 7, -1, 0, 3}, 4},
      {ElementType::uint4, {1, 13, 8, 14, 12}, {1, 13, 8, 14, 12}, 4},
      {ElementType::uint1, std::vector<double>(17, 1), std::vector<double>(17, 1), 7},
      {ElementType::uint2, {0, 1, 2, 3, 3, 2, 1}, {0, 1, 2, 3, 3, 2, 1}, 2},
      // 3- and 6-bit values straddle byte boundaries.
      {ElementType::uint3, {4, 4, 0, 6, 6, 3, 1, 2, 5}, {4, 4, 0, 6, 6, 3, 1, 2, 5}, 5},
      {ElementType::uint6, {63, 1, 42, 17, 0}, {63, 1, 42, 17, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(toString(c.type)));
    WeightFileWriter writer;
    writer.add(ElementType::int8, {9});  // a first blob, so the second starts at a later record
    const auto offset = writer.add(c.type, c.values);
    const auto bytes = writer.bytes();
    const auto file = WeightFile::fromMemory(bytes);
    const BlobRecord record = file->record(offset);
    EXPECT_EQ(record.paddingBits, c.paddingBits);
    EXPECT_EQ(record.dataOffset % 64, 0u);
    const auto tensor = file->tensor(offset, c.type, {static_cast<std::int64_t>(c.values.size())}, file);
    ASSERT_EQ(tensor.count(), static_cast<std::int64_t>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(static_cast<float>(tensor.valueAsDouble(static_cast<std::int64_t>(i))),
                      static_cast<float>(c.expected[i]))
          << "element " << i;
    }
    EXPECT_EQ(file->recordOffsets(), (std::vector<std::uint64_t>{64, offset}));
  }
}

TEST(WeightFileTest, SubByteValuesArePackedFromTheLeastSignificantBit) {
  // Nine 3-bit values in 4 bytes with 5 padding bits; several straddle bytes.
  const Bytes packed = {std::byte{0x24}, std::byte{0xEC}, std::byte{0x45}, std::byte{0x1D}};
  std::byte out[9];
  unpackBits(packed, 3, false, 9, out);
  const int expected[9] = {4, 4, 0, 6, 6, 3, 1, 2, 5};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(std::to_integer<int>(out[i]), expected[i]) << i;
  // int4 sign extension: 0xD0 -> 0, -3.
  std::byte signedOut[2];
  unpackBits(std::vector<std::byte>{std::byte{0xD0}}, 4, true, 2, signedOut);
  EXPECT_EQ(static_cast<std::int8_t>(signedOut[0]), 0);
  EXPECT_EQ(static_cast<std::int8_t>(signedOut[1]), -3);
}

TEST(WeightFileTest, NarrowFloatsDecode) {
  EXPECT_EQ(bf16ToFloat(0x3F80), 1.0f);
  EXPECT_EQ(bf16ToFloat(0xC0FE), -7.9375f);
  EXPECT_EQ(fp8e4m3fnToFloat(0x38), 1.0f);
  EXPECT_EQ(fp8e4m3fnToFloat(0x7E), 448.0f);
  EXPECT_EQ(fp8e4m3fnToFloat(0x01), 0x1p-9f);
  EXPECT_TRUE(std::isnan(fp8e4m3fnToFloat(0x7F)));
  EXPECT_TRUE(std::isnan(fp8e4m3fnToFloat(0xFF)));
  EXPECT_EQ(fp8e5m2ToFloat(0x3C), 1.0f);
  EXPECT_TRUE(std::isinf(fp8e5m2ToFloat(0x7C)));
  EXPECT_EQ(fp8e5m2ToFloat(0xCA), -12.0f);
}

TEST(WeightFileTest, DataOffsetIsFollowedNotAssumed) {
  // The second record's data offset points back at the first record's data.
  WeightFileWriter writer;
  const auto first = writer.add(ElementType::uint8, {0xBE, 0xEF, 0x00, 0xCA});
  Bytes bytes = writer.bytes();
  bytes.resize(256);
  putU32(bytes, 192, 0xDEADBEEF);
  putU32(bytes, 196, 17);  // fp8 E5M2
  putU64(bytes, 200, 4);
  putU64(bytes, 208, first + 64);
  const auto file = WeightFile::fromMemory(bytes);
  EXPECT_EQ(file->record(192).dataOffset, 128u);
  const auto t = file->tensor(192, ElementType::fp8e5m2, {4}, file);
  EXPECT_EQ(t.valueAsDouble(3), fp8e5m2ToFloat(0xCA));
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

TEST(WeightFileTest, RebuiltFixtureWeightFilesHoldTheirStatedValues) {
  const std::filesystem::path root = KV_ML_PROGRAM_FIXTURES;
  ASSERT_FALSE(root.empty()) << "shared ML-program fixtures not found at configure time";
  struct Case {
    const char* fixture;
    ElementType type;
    std::vector<double> values;
  };
  for (const Case& c : {Case{"flexible-weighted-legacy", ElementType::fp32, {2, -3, 5, -7}},
                        Case{"quantized-constexpr", ElementType::int8, {-128, -1, 0, 127}}}) {
    SCOPED_TRACE(c.fixture);
    const auto path = root / "mlmodelc-export" / c.fixture / "weights" / "weights.bin";
    const auto file = WeightFile::open(path);
    EXPECT_EQ(file->bytes().size(), 192u);
    EXPECT_EQ(file->blobCount(), 1u);
    const auto tensor = file->tensor(64, c.type, {4}, file);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tensor.valueAsDouble(static_cast<std::int64_t>(i)), c.values[i]);
    // Our writer produces the same bytes.
    WeightFileWriter writer;
    writer.add(c.type, c.values);
    EXPECT_EQ(writer.bytes(), readFile(path));
  }
}

}  // namespace
}  // namespace platform::ml::program
