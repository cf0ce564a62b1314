#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Little-endian values in the engine's headerless binary files (voice
// packs, pinyin and segmenter tables), read and written the same way
// whatever the host's byte order. Callers check the bounds.
namespace kestrelvox::kokoro_bytes {

inline std::uint8_t u8(std::string_view data, std::size_t offset) {
  return static_cast<std::uint8_t>(data[offset]);
}

inline std::uint16_t u16(std::string_view data, std::size_t offset) {
  return static_cast<std::uint16_t>(u8(data, offset) | (u8(data, offset + 1) << 8));
}

inline std::uint32_t u32(std::string_view data, std::size_t offset) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t value;
    std::memcpy(&value, data.data() + offset, 4);
    return value;
  } else {
    return std::uint32_t{u8(data, offset)} | std::uint32_t{u8(data, offset + 1)} << 8 |
           std::uint32_t{u8(data, offset + 2)} << 16 | std::uint32_t{u8(data, offset + 3)} << 24;
  }
}

inline float f32(std::string_view data, std::size_t offset) { return std::bit_cast<float>(u32(data, offset)); }

inline void appendU8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

inline void appendU16(std::string& out, std::uint16_t value) {
  appendU8(out, static_cast<std::uint8_t>(value & 0xFF));
  appendU8(out, static_cast<std::uint8_t>(value >> 8));
}

inline void appendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) appendU8(out, static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

inline void appendF32(std::string& out, float value) { appendU32(out, std::bit_cast<std::uint32_t>(value)); }

}  // namespace kestrelvox::kokoro_bytes
