#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_proto.h"

#include <cstring>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox::SentencePieceProto {
namespace {

using Kind = ParseError::Kind;

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::invalidData:
      return "invalidData";
    case Kind::unexpectedEnd:
      return "unexpectedEnd";
    case Kind::invalidUtf8:
      return "invalidUtf8";
  }
  return "invalidData";
}

// One varint at `offset`, below `end`; advances `offset`.
std::uint64_t readVarint(std::string_view bytes, std::size_t end, std::size_t& offset) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (offset >= end) throw ParseError(Kind::unexpectedEnd);
    const auto byte = static_cast<std::uint8_t>(bytes[offset++]);
    if (i == 9) {
      // Only bit 63 is left for the tenth byte.
      if (byte & 0x80) throw ParseError(Kind::invalidData);
      return value | (static_cast<std::uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  throw ParseError(Kind::invalidData);
}

// `count` bytes from `offset` inside `end`; advances past them.
std::size_t take(std::size_t end, std::size_t& offset, std::uint64_t count) {
  if (count > end - offset) throw ParseError(Kind::unexpectedEnd);
  const std::size_t start = offset;
  offset += static_cast<std::size_t>(count);
  return start;
}

void skip(std::string_view bytes, std::size_t end, std::size_t& offset, unsigned wireType) {
  switch (wireType) {
    case 0:
      readVarint(bytes, end, offset);
      return;
    case 1:
      take(end, offset, 8);
      return;
    case 2:
      take(end, offset, readVarint(bytes, end, offset));
      return;
    case 5:
      take(end, offset, 4);
      return;
    default:
      throw ParseError(Kind::invalidData);
  }
}

Piece parsePiece(std::string_view bytes, std::size_t offset, std::size_t end) {
  Piece piece;
  while (offset < end) {
    const std::uint64_t tag = readVarint(bytes, end, offset);
    const auto wireType = static_cast<unsigned>(tag & 7);
    const std::uint64_t field = tag >> 3;
    if (field == 1 && wireType == 2) {
      const std::uint64_t length = readVarint(bytes, end, offset);
      const std::size_t start = take(end, offset, length);
      const std::string_view text = bytes.substr(start, static_cast<std::size_t>(length));
      if (!isValidUtf8(text)) throw ParseError(Kind::invalidUtf8);
      piece.piece.assign(text);
    } else if (field == 2 && wireType == 5) {
      const std::size_t start = take(end, offset, 4);
      std::uint32_t bits = 0;
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[start + i]);
      std::memcpy(&piece.score, &bits, sizeof bits);
    } else {
      skip(bytes, end, offset, wireType);
    }
  }
  return piece;
}

}  // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

std::vector<Piece> parse(std::string_view bytes) {
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  const std::size_t end = bytes.size();
  while (offset < end) {
    const std::uint64_t tag = readVarint(bytes, end, offset);
    const auto wireType = static_cast<unsigned>(tag & 7);
    if ((tag >> 3) == 1 && wireType == 2) {
      const std::uint64_t length = readVarint(bytes, end, offset);
      const std::size_t start = take(end, offset, length);
      pieces.push_back(parsePiece(bytes, start, offset));
    } else {
      skip(bytes, end, offset, wireType);
    }
  }
  return pieces;
}

}  // namespace kestrelvox::SentencePieceProto
