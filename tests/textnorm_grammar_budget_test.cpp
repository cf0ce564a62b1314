// A text too long for the grammar path must not take the process's memory:
// the composition stops at its state budget and the call answers nothing.

#include <gtest/gtest.h>

#include <string>

#include "platform/sys/system_stats.h"
#include "textnorm/src/fst/engine.h"
#include "textnorm/src/fst/grammars.h"

namespace {

std::string sentences(std::size_t bytes) {
  const std::string sentence = "It costs $5.50 on Jan 5, 2020 and 3 more. ";
  std::string text;
  while (text.size() + sentence.size() <= bytes) text += sentence;
  return text;
}

TEST(GrammarBudget, TenKilobytesPass) {
  EXPECT_TRUE(textnorm::fst::engine::apply(textnorm::fst::en::CLASSIFY(), sentences(10 * 1024)));
}

TEST(GrammarBudget, OneMegabyteGivesNoResultWithinBoundedMemory) {
  const std::string text = sentences(1 << 20);
  EXPECT_FALSE(textnorm::fst::engine::apply(textnorm::fst::en::CLASSIFY(), text));
  const auto peak = platform::sys::peakResidentMemoryBytes();
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, std::uint64_t{700} << 20);
}

}  // namespace
