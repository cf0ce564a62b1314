#include "kestrelvox/asr/shared/special_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrelvox {
namespace special_tags_test {

TEST(RemoveSpecialTags, RemovesEveryTagLikeTheRegularExpressionAndTrimsSpacesAndTabs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<|zh|><|NEUTRAL|><|Speech|><|woitn|>你好 世界", "你好 世界"},
      {"<|en|><|EMO_UNKNOWN|>", ""},
      {" \t<|en|> hello <|x|>world\t ", "hello world"},
      {"<||>a", "a"},
      // An unclosed or "|"-broken opener stays; the later tag still goes.
      {"<|a<|b|>c", "<|ac"},
      {"a <|b| c", "a <|b| c"},
      {"<|a|b|>", "<|a|b|>"},
      // Line breaks are not trimmed.
      {"\nword\n", "\nword\n"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(removeSpecialTags(text), expected) << text;
}

}  // namespace special_tags_test
}  // namespace kestrelvox
