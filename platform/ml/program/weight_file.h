#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/program/element_type.h"
#include "platform/ml/program/program.h"

namespace platform::ml::program {

// One blob's metadata record.
struct BlobRecord {
  std::uint64_t recordOffset = 0;
  std::uint32_t typeCode = 0;
  std::uint64_t size = 0;        // bytes of data
  std::uint64_t dataOffset = 0;  // absolute
  std::uint64_t paddingBits = 0;
};

// A weight blob file (storage version 2), memory-mapped once and shared by
// every constant that borrows from it. Every offset and size read from the
// file is checked against its length; faults throw ProgramError(corrupt).
class WeightFile {
 public:
  // Maps the file read-only.
  static std::shared_ptr<const WeightFile> open(const std::filesystem::path& path);
  // Reads from memory the caller keeps alive for the object's lifetime
  // (tests and fuzzing).
  static std::shared_ptr<const WeightFile> fromMemory(std::span<const std::byte> bytes);

  ~WeightFile();
  WeightFile(const WeightFile&) = delete;
  WeightFile& operator=(const WeightFile&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::uint32_t blobCount() const;  // as the header says (not checked against the records)

  // The record at `offset` (the offset a BLOBFILE reference names). Checks
  // the sentinel, that the data lies inside the file and that the padding is
  // valid for the type.
  BlobRecord record(std::uint64_t offset) const;
  // The raw data bytes of the record at `offset`.
  std::span<const std::byte> data(const BlobRecord& record) const;

  // Number of elements of the record's type in its data.
  static std::uint64_t elementCount(const BlobRecord& record, ElementType type);

  // The blob at `offset` as a tensor of `type` and `shape`: the record's type
  // code must be `type`'s and its element count the shape's. Byte-aligned
  // types borrow the mapping; sub-byte types are unpacked.
  Tensor tensor(std::uint64_t offset, ElementType type, const std::vector<std::int64_t>& shape,
                const std::shared_ptr<const WeightFile>& self) const;

  // Record offsets in file order: from 64, each next record at the end of
  // the previous data rounded up to 64 bytes, until the file ends or
  // `blobCount()` records were listed.
  std::vector<std::uint64_t> recordOffsets() const;

 private:
  WeightFile() = default;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
};

// Unpacks `count` elements of `bits` width (1 to 8), packed from the least
// significant bit upward and possibly straddling bytes, one per output byte;
// signed values are sign-extended. `packed` must hold ceil(count*bits/8) bytes.
void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::uint64_t count, std::byte* out);

}  // namespace platform::ml::program
