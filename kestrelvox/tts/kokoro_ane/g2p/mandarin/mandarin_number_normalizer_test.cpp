#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_number_normalizer.h"

namespace kestrelvox {
namespace {

TEST(MandarinNumberNormalizerTest, Normalize) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024年3月5日", "二零二四年三月五日"},
      {"2024年3月5号", "二零二四年三月五日"},
      {"2024-03-05", "二零二四年三月五日"},
      {"2024/3/5", "二零二四年三月五日"},
      {"2024年3月", "二零二四年三月"},
      {"2024年", "二零二四年"},
      {"3:05", "三点五分"},
      {"12:30:15", "十二点三十分十五秒"},
      {"3:00", "三点零分"},
      {"$3.50", "三点五美元"},
      {"¥5", "五元"},
      {"￥5", "五元"},
      {"€2", "二欧元"},
      {"£10", "十英镑"},
      {"3.5%", "百分之三点五"},
      {"3/4", "四分之三"},
      {"3.0", "三"},
      {"0.50", "零点五"},
      {"3.14", "三点一四"},
      {"10", "十"},
      {"20000", "二万"},
      {"100010", "十万零一十"},
      {"110", "一百一十"},
      {"101", "一百零一"},
      {"1001", "一千零一"},
      {"1010", "一千零一十"},
      {"2222", "二千二百二十二"},
      {"100000000", "一亿"},
      {"1000000000000", "一兆"},
      // A zero group between two written groups is read as 零.
      {"100001000", "一亿零一千"},
      {"100010000", "一亿零一万"},
      {"1000000010000000", "一千兆零一千万"},
      {"10001000", "一千万一千"},
      {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
      // Beyond 64 bits the run stays as it is.
      {"99999999999999999999", "99999999999999999999"},
      {"-5", "-五"},
      {"007", "七"},
      {"MP3", "MP三"},
      {"我有3个苹果", "我有三个苹果"},
      {"没有数字的句子。", "没有数字的句子。"},
      {"", ""},
      // Full-width digits read through their decimal value where the text is
      // read digit by digit; as an integer they stay.
      {"２０２４年", "二零二四年"},
      {"３", "３"},
      {"价格是$3.50和¥5", "价格是三点五美元和五元"},
  };
  for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.text), c.expected) << c.text;
}

TEST(MandarinNumberNormalizerTest, ReadingFunctions) {
  EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
  EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
  EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
            "负九二二三三七二零三六八五四七七五八零八");
  EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(10, false), "一十");
  EXPECT_EQ(MandarinNumberNormalizer::fourDigitChunk(0, true), "");
  EXPECT_THROW(MandarinNumberNormalizer::fourDigitChunk(10000, true), std::invalid_argument);
  EXPECT_EQ(MandarinNumberNormalizer::decimal("12"), "十二");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("1.000"), "一");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("1.010"), "一点零一");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("99999999999999999999.5"), "九九九九九九九九九九九九九九九九九九九九点五");
  EXPECT_EQ(MandarinNumberNormalizer::digitString("1-2.3x"), "一负二点三");
  EXPECT_EQ(MandarinNumberNormalizer::intToHanzi("12a"), "12a");
}

TEST(MandarinNumberNormalizerTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        if (MandarinNumberNormalizer::normalize("2024年3月5日 3.5% $12") != "二零二四年三月五日 百分之三点五 十二美元") {
          ++failures[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace kestrelvox
