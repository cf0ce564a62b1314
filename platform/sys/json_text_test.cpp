#include "platform/sys/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace platform::sys {
namespace {

TEST(JsonText, BadTextFailsAsNlohmannReportsIt) {
  const std::string cases[] = {"", "{", "[1,]", "{\"a\": tru}", "1 2", "\"\xff\"", std::string("[1\0]", 4)};
  for (const std::string& text : cases) {
    // The message and byte position of the error each function throws.
    const auto failure = [&](auto parse) -> std::pair<std::string, std::size_t> {
      try {
        const nlohmann::json accepted = parse(text);
        ADD_FAILURE() << "accepted " << text;
      } catch (const nlohmann::json::parse_error& error) {
        return {error.what(), error.byte};
      }
      return {};
    };
    const auto expected = failure([](const std::string& t) { return nlohmann::json::parse(t); });
    EXPECT_FALSE(expected.first.empty()) << text;
    EXPECT_EQ(failure([](const std::string& t) { return parseJson(t); }), expected);
    EXPECT_TRUE(parseJsonOrDiscarded(text).is_discarded()) << text;
  }
  EXPECT_EQ(parseJson(" {\"a\": [1, 2.5, \"\\u00e9\"]} "), (nlohmann::json{{"a", {1, 2.5, "\u00e9"}}}));
  EXPECT_EQ(parseJsonOrDiscarded("[null]"), nlohmann::json::array({nullptr}));
}

TEST(JsonText, DumpIsStrictUnlessTheCallerAsksToReplace) {
  const nlohmann::json value = {{"k", "a\xff"}};
  try {
    const std::string text = dumpJson(value);
    ADD_FAILURE() << "invalid UTF-8 was dumped";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_EQ(error.id, 316);
  }
  EXPECT_EQ(dumpJson(value, 2, ' ', false, nlohmann::json::error_handler_t::replace), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
  EXPECT_EQ(dumpJson(nlohmann::json{{"x", "\u00e9"}}, -1, ' ', true), "{\"x\":\"\\u00e9\"}");
  EXPECT_EQ(dumpJson(nlohmann::json::array({1, 2})), "[1,2]");
}

TEST(JsonText, OrderedValuesKeepTheirKeyOrder) {
  const std::string text = R"({"b":1,"a":{"d":2,"c":3}})";
  EXPECT_EQ(dumpJson(parseOrderedJson(text)), text);
  EXPECT_EQ(dumpJson(parseJson(text)), R"({"a":{"c":3,"d":2},"b":1})");
}

}  // namespace
}  // namespace platform::sys
