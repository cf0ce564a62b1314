#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_bytes.h"
#include "platform/sys/files.h"
#include "test_support/kokoro/mandarin_tables.h"

namespace kestrelvox {
namespace {

std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float value : values) kokoro_bytes::appendF32(out, value);
  return out;
}

std::string record(std::uint32_t scalar, float b, float m, float e, float s) {
  std::string out;
  kokoro_bytes::appendU32(out, scalar);
  return out + floats({b, m, e, s});
}

const std::string kStart = floats({-0.5f, -1.0f, -2.0f, -1.5f});
const std::string kTrans = std::string(64, '\0');

std::string loadError(std::string_view start, std::string_view trans, std::string_view emit) {
  try {
    MandarinHmmTables::parse(start, trans, emit);
  } catch (const MandarinHmmTables::LoadError& error) {
    return error.what();
  }
  return "";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : "/") + word;
  return out;
}

TEST(MandarinHmmTablesTest, ParseErrors) {
  const struct {
    std::string start, trans, emit, error;
  } cases[] = {
      {std::string(15, '\0'), kTrans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
      {std::string(17, '\0'), std::string(60, '\0'), "x", "Jieba HMM table start has size 17 bytes, expected 16"},
      {kStart, std::string(60, '\0'), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
      {kStart, kTrans, std::string(21, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {kStart, kTrans, record(0xD800, 0, 0, 0, 0), "Jieba HMM table emit codepoint U+d800 is truncated"},
      {kStart, kTrans, record(0x4E00, 0, 0, 0, 0) + record(0x110000, 0, 0, 0, 0),
       "Jieba HMM table emit codepoint U+110000 is truncated"},
      {kStart, kTrans, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.start, c.trans, c.emit), c.error);
  EXPECT_EQ(MandarinHmmTables::LoadError::wrongSize("trans", 64, 60).kind(),
            MandarinHmmTables::LoadError::Kind::wrongSize);
}

TEST(MandarinHmmTablesTest, LaterRecordWinsAndEncodingIsTheInverse) {
  const MandarinHmmTables tables = MandarinHmmTables::parse(
      kStart, kTrans, record(0x4E01, 1, 2, 3, 4) + record(0x4E00, -1, -2, -3, -4) + record(0x4E01, 5, 6, 7, 8));
  EXPECT_EQ(tables.emit().size(), 2u);
  EXPECT_EQ(tables.emission(U'丁'), (MandarinHmmTables::Row{5, 6, 7, 8}));
  EXPECT_EQ(tables.emission(U'x')[2], MandarinHmmTables::unknownCharLogProb);
  const MandarinHmmTables::Encoded encoded = tables.encoded();
  EXPECT_EQ(encoded.start, kStart);
  EXPECT_EQ(encoded.trans, kTrans);
  EXPECT_EQ(encoded.emit, record(0x4E00, -1, -2, -3, -4) + record(0x4E01, 5, 6, 7, 8));
}

TEST(MandarinHmmTablesTest, DebianTablesEncodeBackByteForByte) {
  const std::filesystem::path folder = test_support::kokoro::mandarinTablesDir();
  const MandarinHmmTables tables = MandarinHmmTables::load(folder);
  EXPECT_GT(tables.emit().size(), 14000u);
  const MandarinHmmTables::Encoded encoded = tables.encoded();
  EXPECT_EQ(encoded.start, platform::sys::readFile(folder / "jieba_hmm_start.bin"));
  EXPECT_EQ(encoded.trans, platform::sys::readFile(folder / "jieba_hmm_trans.bin"));
  EXPECT_TRUE(encoded.emit == platform::sys::readFile(folder / "jieba_hmm_emit.bin"));
}

TEST(MandarinHmmSegmenterTest, TiesAndUnknownCharacters) {
  // Every value equal: each state's first predecessor wins, and end at the
  // last character, so a run reads as begin, end, begin, end, ...
  const MandarinHmmTables::Row zeros{0, 0, 0, 0};
  const MandarinHmmSegmenter flat(
      MandarinHmmTables(zeros, {zeros, zeros, zeros, zeros}, {{U'一', zeros}, {U'二', zeros}, {U'三', zeros}}));
  EXPECT_EQ(joined(flat.segment("一二三")), "一/二三");
  EXPECT_EQ(joined(flat.segment("一二三一")), "一二/三一");
  EXPECT_TRUE(flat.segment("").empty());
  EXPECT_EQ(flat.segment("ㄅ"), std::vector<std::string>{"ㄅ"});

  // Characters the table lacks are cut by the start and transition tables
  // alone (their equal, huge emission costs leave only the forbidden
  // moves, at -1e30, to decide).
  const MandarinHmmTables::Row start{-1, -1e30, -1e30, -2};
  const MandarinHmmTables::Matrix trans{{{-1e30, -2, -0.1, -1e30},
                                         {-1e30, -1e30, -0.1, -1e30},
                                         {-0.5, -1e30, -1e30, -3},
                                         {-0.5, -1e30, -1e30, -3}}};
  const MandarinHmmSegmenter sparse(MandarinHmmTables(start, trans, {}));
  EXPECT_EQ(joined(sparse.segment("甲乙丙丁戊")), "甲/乙丙/丁戊");
}

TEST(MandarinHmmSegmenterTest, WordsJoinBackToTheText) {
  const MandarinHmmSegmenter segmenter(MandarinHmmTables::load(test_support::kokoro::mandarinTablesDir()));
  const std::vector<std::string> pieces{"中", "国", "人", "民", "银", "行", "a", "𠀀", "e\xCC\x81", "，", "　", "長"};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    std::string back;
    for (const std::string& word : segmenter.segment(text)) {
      EXPECT_FALSE(word.empty());
      back += word;
    }
    EXPECT_EQ(back, text);
  }
}

TEST(MandarinHmmSegmenterTest, AgreesWithTheReferenceSegmenter) {
  const MandarinHmmSegmenter segmenter(MandarinHmmTables::load(test_support::kokoro::mandarinTablesDir()));
  const auto cuts = test_support::kokoro::referenceCuts();
  ASSERT_GE(cuts.size(), 10u);
  for (const auto& [sentence, words] : cuts) EXPECT_EQ(segmenter.segment(sentence), words) << sentence;
  EXPECT_EQ(joined(segmenter.segment("南京市长江大桥")), "南京市/长江大桥");
}

}  // namespace
}  // namespace kestrelvox
