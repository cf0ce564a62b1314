#include "talvex/core/call_prompt_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CallPromptPolicy, PromptsOncePerCallAndAgainAfterThirtyQuietSeconds) {
  struct Step {
    std::optional<std::string> key;  // none: no call
    bool eligible;
    std::chrono::nanoseconds at;  // after the start of the sequence
    bool prompt;
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const std::optional<std::string> none;
  const Sequence sequences[] = {
      {"same call twice", {{"A", true, seconds(0), true}, {"A", true, seconds(0), false}}},
      {"first seen while not eligible", {{"A", false, seconds(0), false}, {"A", true, seconds(1), false}}},
      {"back after 29 quiet seconds",
       {{"A", true, seconds(0), true}, {none, true, seconds(10), false}, {"A", true, seconds(39), false}}},
      {"back after 30 quiet seconds",
       {{"A", true, seconds(0), true}, {none, true, seconds(10), false}, {"A", true, seconds(40), true}}},
      {"back just under 30 quiet seconds",
       {{"A", true, seconds(0), true},
        {none, true, seconds(10), false},
        {"A", true, seconds(40) - milliseconds(1), false}}},
      {"quiet observations between keep the first start",
       {{"A", true, seconds(0), true},
        {none, true, seconds(10), false},
        {none, true, seconds(25), false},
        {none, true, seconds(39), false},
        {"A", true, seconds(40), true}}},
      {"a call ends the quiet stretch",
       {{"A", true, seconds(0), true},
        {none, true, seconds(10), false},
        {"B", true, seconds(20), true},
        {none, true, seconds(30), false},
        {"A", true, seconds(50), false},
        {none, true, seconds(51), false},
        {"A", true, seconds(81), true}}},
      {"another call without silence", {{"A", true, seconds(0), true}, {"B", true, seconds(1), true}}},
      {"not eligible, quiet, eligible",
       {{"A", false, seconds(0), false}, {none, true, seconds(1), false}, {"A", true, seconds(31), true}}},
      {"empty key is no call",
       {{"A", true, seconds(0), true}, {"", true, seconds(10), false}, {"A", true, seconds(40), true}}},
      {"no call never prompts", {{none, true, seconds(0), false}, {none, true, seconds(60), false}}},
  };
  const auto start = std::chrono::system_clock::time_point() + seconds(1741982730);
  for (const Sequence& sequence : sequences) {
    CallPromptPolicy policy;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      const auto key = step.key ? std::optional<std::string_view>(*step.key) : std::nullopt;
      EXPECT_EQ(policy.observe(key, step.eligible, start + step.at), step.prompt)
          << sequence.name << ", step " << i + 1;
    }
  }
}

}  // namespace
}  // namespace talvex
