#include "textnorm/src/custom_rules/custom_rules.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace textnorm::custom_rules {
namespace {

class CustomRules : public ::testing::Test {
 protected:
  void SetUp() override { clear_rules(); }
  void TearDown() override { clear_rules(); }
};

TEST_F(CustomRules, KeysAreLowerCasedAndReplacedInPlace) {
  EXPECT_EQ(rule_count(), 0u);
  clear_rules();  // on an empty table
  add_rule("New York", "NY");
  add_rule("ok", "OK");
  add_rule("new york", "NYC");
  EXPECT_EQ(rule_count(), 2u);
  EXPECT_EQ(parse("  NEW YORK\t"), "NYC");
  EXPECT_EQ(parse("new  york"), std::nullopt);  // inner white space must match
  EXPECT_TRUE(remove_rule("NEW YORK"));
  EXPECT_FALSE(remove_rule("NEW YORK"));
  EXPECT_EQ(rule_count(), 1u);
}

TEST_F(CustomRules, EdgeCases) {
  // A key with a leading space is stored as it is and never matches a
  // (trimmed) lookup, but can still be removed.
  add_rule(" new york", "NY");
  EXPECT_EQ(parse(" new york"), std::nullopt);
  EXPECT_TRUE(remove_rule(" new york"));
  // An empty key matches an empty or blank text; an empty written form is a
  // real answer.
  add_rule("", "EMPTY");
  add_rule("gone", "");
  EXPECT_EQ(parse("   "), "EMPTY");
  EXPECT_EQ(parse("Gone"), "");
  // Written forms are kept exactly (no trimming, no case change).
  add_rule("x", " Mixed Case ");
  EXPECT_EQ(parse("X"), " Mixed Case ");
  // Keys lower-case with the full mapping.
  add_rule("\xC4\xB0stanbul", "IST");
  EXPECT_EQ(parse("i\xCC\x87stanbul"), "IST");
}

// A thread that looked rules up before a change sees the change at its next
// lookup once the change has returned.
TEST_F(CustomRules, ChangesReachThreadsThatLookedUpBefore) {
  add_rule("alpha", "A1");
  std::mutex lock;
  std::condition_variable wake;
  int step = 0;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::thread reader([&] {
    before = parse("alpha");
    {
      std::unique_lock guard(lock);
      step = 1;
      wake.notify_all();
      wake.wait(guard, [&] { return step == 2; });
    }
    after = parse("alpha");
  });
  {
    std::unique_lock guard(lock);
    wake.wait(guard, [&] { return step == 1; });
    add_rule("ALPHA", "A2");
    step = 2;
    wake.notify_all();
  }
  reader.join();
  EXPECT_EQ(before, "A1");
  EXPECT_EQ(after, "A2");
}

}  // namespace
}  // namespace textnorm::custom_rules
