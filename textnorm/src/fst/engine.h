#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/src/fst/grammar.h"

// Runs one grammar over one text and reads back the output of its best path.
namespace textnorm::fst::engine {

// The most states a composed machine may have before a call gives up: enough
// for ten kilobytes of text through the embedded grammars, and a bound on the
// memory one call can take.
inline constexpr std::size_t kStateBudget = 2'000'000;

// Seconds spent in each stage of one application, for benchmarks.
struct StageTimes {
  double composition = 0;
  double connection = 0;
  double epsilonRemoval = 0;
  double search = 0;
  std::size_t states = 0;  // of the composed machine
};

// The output of the grammar's best path for `text`, or none when the grammar
// has no path for it, the path writes nothing, or the machine grows past
// `stateBudget` states. Invalid UTF-8 in the output reads as U+FFFD.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text,
                                 std::size_t stateBudget = kStateBudget, StageTimes* times = nullptr);

}  // namespace textnorm::fst::engine
