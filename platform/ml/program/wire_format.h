#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// A reader for the protobuf wire format, for the few messages a bundle's
// container holds. Every length is checked against the bytes left and every
// nesting level counted; faults throw ProgramError(corrupt).
namespace platform::ml::program {

class WireReader {
 public:
  static constexpr int kMaxDepth = 16;

  struct Field {
    std::uint32_t number = 0;
    int wireType = 0;               // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    std::uint64_t value = 0;        // varint and fixed values
    std::span<const std::byte> bytes;  // length-delimited contents
  };

  explicit WireReader(std::span<const std::byte> data, int depth = 0);

  // The next field, or false at the end of the message.
  bool next(Field& field);

  // A reader over a length-delimited field's contents, one level deeper.
  WireReader nested(const Field& field) const;

  static std::string text(const Field& field);
  // Packed (length-delimited) or single varint values of a repeated field.
  template <class Visit>
  static void forEachVarint(const Field& field, Visit&& visit);

 private:
  std::uint64_t readVarint();
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

template <class Visit>
void WireReader::forEachVarint(const Field& field, Visit&& visit) {
  if (field.wireType == 0) {
    visit(field.value);
    return;
  }
  if (field.wireType != 2) return;
  WireReader packed(field.bytes, 0);
  while (packed.pos_ < packed.data_.size()) visit(packed.readVarint());
}

}  // namespace platform::ml::program
