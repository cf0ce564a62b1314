#include "platform/ml/program/wire_format.h"

#include "platform/ml/program/program_error.h"

namespace platform::ml::program {

namespace {
[[noreturn]] void corruptWire(const std::string& detail) {
  throw ProgramError(ProgramError::Kind::corrupt, "coremldata.bin: " + detail);
}
}  // namespace

WireReader::WireReader(std::span<const std::byte> data, int depth) : data_(data), depth_(depth) {
  if (depth_ > kMaxDepth) corruptWire("messages nested too deeply");
}

std::uint64_t WireReader::readVarint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) corruptWire("a number runs past the end of its message");
    const auto byte = std::to_integer<std::uint64_t>(data_[pos_++]);
    value |= (byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  corruptWire("a number is longer than ten bytes");
}

bool WireReader::next(Field& field) {
  if (pos_ >= data_.size()) return false;
  const std::uint64_t key = readVarint();
  field = Field{};
  field.wireType = static_cast<int>(key & 7);
  if ((key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) corruptWire("invalid field number");
  field.number = static_cast<std::uint32_t>(key >> 3);
  switch (field.wireType) {
    case 0: field.value = readVarint(); break;
    case 1:
    case 5: {
      const std::size_t width = field.wireType == 1 ? 8 : 4;
      if (data_.size() - pos_ < width) corruptWire("a fixed-width number runs past the end of its message");
      for (std::size_t i = 0; i < width; ++i) field.value |= std::to_integer<std::uint64_t>(data_[pos_ + i]) << (8 * i);
      pos_ += width;
      break;
    }
    case 2: {
      const std::uint64_t length = readVarint();
      if (length > data_.size() - pos_) corruptWire("a field's length runs past the end of its message");
      field.bytes = data_.subspan(pos_, static_cast<std::size_t>(length));
      pos_ += static_cast<std::size_t>(length);
      break;
    }
    default: corruptWire("unknown wire type " + std::to_string(field.wireType));
  }
  return true;
}

WireReader WireReader::nested(const Field& field) const {
  if (field.wireType != 2) corruptWire("a message field is not length-delimited");
  return WireReader(field.bytes, depth_ + 1);
}

std::string WireReader::text(const Field& field) {
  if (field.wireType != 2) corruptWire("a text field is not length-delimited");
  return std::string(reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size());
}

}  // namespace platform::ml::program
