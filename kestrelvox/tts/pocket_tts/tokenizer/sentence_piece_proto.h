#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A reader of the SentencePiece model file ("tokenizer.model", a message in
// the protocol-buffers wire format) that takes only the pieces and their
// scores and skips everything else by its wire type.
namespace kestrelvox::SentencePieceProto {

struct Piece {
  std::string piece;  // UTF-8
  float score = 0;    // log probability

  bool operator==(const Piece&) const = default;
};

class ParseError : public std::runtime_error {
 public:
  enum class Kind {
    invalidData,    // an unknown wire type, or a varint longer than 10 bytes
    unexpectedEnd,  // the data ends inside a varint, a fixed-width or a length-delimited field
    invalidUtf8,    // a piece text that is not UTF-8
  };
  explicit ParseError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// The pieces in file order (a piece's id is its index). Throws ParseError.
std::vector<Piece> parse(std::string_view bytes);

}  // namespace kestrelvox::SentencePieceProto
