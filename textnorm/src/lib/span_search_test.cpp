#include "textnorm/src/lib/span_search.h"

#include <gtest/gtest.h>

namespace textnorm {
namespace {

std::vector<std::string> texts(const std::vector<Pretoken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

TEST(Pretokenize, SplitsEdgeAndInnerPunctuation) {
  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"(hello),", {"(", "hello", ")", ","}},
      {"don't", {"don", "'", "t"}},
      {"wow!great", {"wow", "!", "great"}},
      {"U.S.", {"U.S", "."}},
      {"...", {".", ".", "."}},
      {"3.5 1,000 10:30 a.m", {"3.5", "1,000", "10:30", "a.m"}},
      {"a\xC2\xA7" "b wow\xE2\x80\x93great", {"a", "\xC2\xA7", "b", "wow", "\xE2\x80\x93", "great"}},
      {"\"'quoted'\"", {"\"", "'", "quoted", "'", "\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(pretokenize(c.text)), c.tokens) << c.text;
}

TEST(Pretokenize, SeparatorsMarkWordStartsOnly) {
  const auto tokens = pretokenize("  hi \t(you)! ");
  const std::vector<Pretoken> expected{{"hi", ""}, {"(", " "}, {"you", ""}, {")", ""}, {"!", ""}};
  EXPECT_EQ(tokens, expected);
}

TEST(PushDetokenized, SpaceOnlyAfterClosingMarkBeforeLetterOrDigit) {
  const struct {
    std::string out;
    std::string separator;
    std::string piece;
    std::string expected;
  } cases[] = {
      {"", "", "a", "a"},
      {"ok!", "", "ok", "ok! ok"},
      {"ok!", "", "7", "ok! 7"},
      {"ok!", "", ".", "ok!."},
      {"ok.", "", "a", "ok.a"},
      {"(ok", "", ")", "(ok)"},
      {"wow\xE2\x80\x93", "", "great", "wow\xE2\x80\x93 great"},
      {"a", " ", "b", "a b"},
      {"a)", "", "\xC3\xA9", "a)\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out = c.out;
    push_detokenized(out, c.separator, c.piece);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SpanSearch, LongestRewrittenSpanWinsAndOffersEachSpanWithItsWordCount) {
  const auto tokens = pretokenize("a b, c d");
  std::vector<std::pair<std::string, std::size_t>> offered;
  const SpanCascade cascade = [&](std::string_view span, std::size_t words) -> std::optional<SpanResult> {
    offered.emplace_back(std::string(span), words);
    if (span == "b, c") return SpanResult{"X", 1};
    if (span == "c") return SpanResult{"Y", 9};
    if (span == "d") return SpanResult{"d", 9};  // equal to the span: no candidate
    if (span == "a") return SpanResult{" ", 9};  // blank: no candidate
    return std::nullopt;
  };
  EXPECT_EQ(span_search(tokens, 3, cascade), "a X d");
  const std::vector<std::pair<std::string, std::size_t>> expected{
      {"a b,", 2}, {"a b", 2}, {"a", 1}, {"b, c", 2}, {"d", 1}};
  EXPECT_EQ(offered, expected);
}

}  // namespace
}  // namespace textnorm
