#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_proto.h"

namespace kestrelvox {

// A unigram SentencePiece tokenizer: the segmentation of the highest total
// score over the model's pieces. Texts are compared under canonical
// equivalence. Immutable once built; encode() may run on any thread.
class SentencePieceTokenizer {
 public:
  // The word-boundary marker U+2581.
  static constexpr std::string_view kWordBoundary = "\xE2\x96\x81";

  // From the bytes of "tokenizer.model"; throws SentencePieceProto::ParseError.
  explicit SentencePieceTokenizer(std::string_view modelData);

  // Token ids of `text`: spaces become word-boundary markers and one goes in
  // front. A text some character of which no piece covers is encoded scalar
  // by scalar, dropping what no piece holds. Never fails.
  std::vector<std::int64_t> encode(std::string_view text) const;

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // The id of a piece text (the higher of equal texts); -1 when none.
  std::int64_t pieceId(std::string_view piece) const;
  // The longest piece, in Unicode scalars.
  std::size_t maxPieceLength() const { return maxPieceLength_; }

 private:
  std::int64_t lookup(std::u32string_view scalars) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  std::unordered_map<std::string, std::int64_t> pieceToId_;  // keyed by NFC text
  std::size_t maxPieceLength_ = 0;
};

}  // namespace kestrelvox
