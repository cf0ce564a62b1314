#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace talvex {

// The sentence numbers a summary rests on. Every list is treated alike; the
// evidence selection fills only `highlights`.
struct SummaryReferences {
  std::vector<std::int64_t> highlights{};
  std::vector<std::int64_t> decisions{};
  std::vector<std::int64_t> actions{};
  std::vector<std::int64_t> pending{};

  // The numbers of all four lists, ascending, each once.
  std::vector<std::int64_t> all() const;
  bool operator==(const SummaryReferences&) const = default;
};

// A summary made only of the transcript's own sentences.
namespace GroundedSummary {

// "Key excerpts", a blank line, then "• " and the sentence of each number of
// references.all() that `sources` holds, in ascending order, separated by
// blank lines.
std::string render(const SummaryReferences& references, const std::map<std::int64_t, std::string>& sources);

}  // namespace GroundedSummary
}  // namespace talvex
