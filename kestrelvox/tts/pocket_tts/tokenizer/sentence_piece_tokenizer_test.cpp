#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/sys/files.h"
#include "platform/sys/process.h"

namespace kestrelvox {
namespace {

using SentencePieceProto::ParseError;
using ParseKind = ParseError::Kind;

std::string varint(std::uint64_t value) {
  std::string bytes;
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    bytes += static_cast<char>(byte);
  } while (value);
  return bytes;
}

std::string lengthDelimited(int field, const std::string& body) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(body.size()) + body;
}

std::string scoreField(float score) {
  std::uint32_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  std::string bytes = varint(2 << 3 | 5);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return bytes;
}

std::string pieceMessage(const std::string& text, float score) {
  return lengthDelimited(1, lengthDelimited(1, text) + scoreField(score) + varint(3 << 3) + varint(1));
}

std::string model(std::initializer_list<std::pair<std::string, float>> pieces) {
  std::string bytes;
  for (const auto& [text, score] : pieces) bytes += pieceMessage(text, score);
  return bytes;
}

const std::string kMark = "\xE2\x96\x81";

// The model trained by sentencepiece from testdata/pocket_tts/corpus.txt.
const SentencePieceTokenizer& fixture() {
  static const SentencePieceTokenizer tokenizer(platform::sys::readFile(KV_POCKET_TTS_TOKENIZER_MODEL));
  return tokenizer;
}

std::vector<std::int64_t> spmEncode(const std::string& text) {
  const platform::sys::ProcessResult result =
      platform::sys::runProcess({KV_SPM_ENCODE, "--model=" KV_POCKET_TTS_TOKENIZER_MODEL, "--output_format=id"},
                                text + "\n", std::chrono::seconds(30));
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<std::int64_t> ids;
  std::istringstream words(result.output);
  for (std::int64_t id; words >> id;) ids.push_back(id);
  return ids;
}

TEST(SentencePieceTokenizer, MatchesSentencepieceWhereEveryCharacterIsAPiece) {
  ASSERT_EQ(fixture().pieces().size(), 100u);
  const char* texts[] = {
      "hello world",
      "The house is red, the door is blue.",
      // (Not "1,000": its zeros score the same as "00 0" and as "0 00", and
      // sentencepiece breaks that tie the other way.)
      "Dr. Smith arrived at 10:30 with 3 boxes and 1,500 letters.",
      "  two  spaces  inside and around  ",
      " ",
      "Où est la gare ? Elle est à côté de l'église.",
      "Die Straße ist lang; der Bäcker öffnet um 7 Uhr.",
      "Zwölf Boxkämpfer jagen Viktor!",
      "aaaa eeee 0000 ----",
  };
  for (const char* text : texts) EXPECT_EQ(fixture().encode(text), spmEncode(text)) << '"' << text << '"';
}

TEST(SentencePieceTokenizer, TextTheVocabularyCannotCover) {
  const SentencePieceTokenizer& tokenizer = fixture();
  const auto id = [&](const std::string& piece) { return tokenizer.pieceId(piece); };
  EXPECT_TRUE(tokenizer.encode("").empty());
  EXPECT_EQ(tokenizer.encode(" "), tokenizer.encode(kMark));  // two markers either way
  // A tab, or a character no piece holds: every scalar that is a piece on
  // its own, the rest dropped, no multi-character piece used.
  EXPECT_EQ(tokenizer.encode("the\tis"),
            (std::vector<std::int64_t>{id(kMark), id("t"), id("h"), id("e"), id("i"), id("s")}));
  EXPECT_EQ(tokenizer.encode("the \xCE\xA9"),
            (std::vector<std::int64_t>{id(kMark), id("t"), id("h"), id("e"), id(kMark)}));
}

TEST(SentencePieceTokenizer, ScoresTiesDuplicatesAndCanonicalEquivalence) {
  // Equal totals: the longer last piece wins.
  const SentencePieceTokenizer ties(model({{kMark, -1}, {"a", -1}, {"b", -1}, {"ab", -2}}));
  EXPECT_EQ(ties.encode("ab"), (std::vector<std::int64_t>{0, 3}));
  // Higher scores win over length.
  const SentencePieceTokenizer scored(model({{kMark, -1}, {"a", -0.5f}, {"b", -0.5f}, {"ab", -2}}));
  EXPECT_EQ(scored.encode("ab"), (std::vector<std::int64_t>{0, 1, 2}));
  // Equal texts: the higher id; texts differing only in composition are equal.
  const SentencePieceTokenizer duplicates(
      model({{kMark, -1}, {"\xC3\xA9", -1}, {"x", -1}, {"x", -1}, {"e\xCC\x81", -1}, {"ab", -1}}));
  EXPECT_EQ(duplicates.pieceId("x"), 3);
  EXPECT_EQ(duplicates.pieceId("\xC3\xA9"), 4);
  // A letter with a combining accent matches the precomposed piece.
  EXPECT_EQ(duplicates.encode("e\xCC\x81x"), (std::vector<std::int64_t>{0, 4, 3}));
  EXPECT_EQ(duplicates.maxPieceLength(), 2u);
}

TEST(SentencePieceProto, WireFormat) {
  // A piece without text and without score; a field 1 of another wire type
  // and other fields skipped; a 10-byte varint that fits.
  const std::string skipped = varint(1 << 3 | 0) + varint(7) + varint(2 << 3 | 0) + std::string(9, '\xFF') + '\x01' +
                              varint(3 << 3 | 1) + std::string(8, 'x') + varint(4 << 3 | 5) + std::string(4, 'y');
  const auto pieces = SentencePieceProto::parse(skipped + lengthDelimited(1, "") + pieceMessage("ab", -1.5f) +
                                                lengthDelimited(1, lengthDelimited(1, "c") + lengthDelimited(1, "d")));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"", 0}));
  EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{"ab", -1.5f}));
  EXPECT_EQ(pieces[2].piece, "d");  // the last text counts
  EXPECT_TRUE(SentencePieceProto::parse("").empty());
  EXPECT_TRUE(SentencePieceTokenizer("").encode("any text").empty());

  const std::pair<std::string, ParseKind> broken[] = {
      {std::string(9, '\x80') + '\x81', ParseKind::invalidData},  // a tenth varint byte that goes on
      {std::string("\x80"), ParseKind::unexpectedEnd},
      {pieceMessage("abc", 0).substr(0, 5), ParseKind::unexpectedEnd},  // cut inside a piece
      {varint(1 << 3 | 2) + varint(100) + "short", ParseKind::unexpectedEnd},
      {varint(2 << 3 | 1) + "1234567", ParseKind::unexpectedEnd},
      {lengthDelimited(1, varint(2 << 3 | 5) + "12"), ParseKind::unexpectedEnd},  // a score past its piece
      {pieceMessage("\x80", 0), ParseKind::invalidUtf8},                          // a lone continuation byte
      {varint(2 << 3 | 3), ParseKind::invalidData},
      {varint(2 << 3 | 4), ParseKind::invalidData},
      {varint(2 << 3 | 7), ParseKind::invalidData},
  };
  for (const auto& [bytes, kind] : broken) {
    try {
      SentencePieceProto::parse(bytes);
      ADD_FAILURE() << "parsed: " << testing::PrintToString(bytes);
    } catch (const ParseError& error) {
      EXPECT_EQ(error.kind(), kind) << testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace kestrelvox
