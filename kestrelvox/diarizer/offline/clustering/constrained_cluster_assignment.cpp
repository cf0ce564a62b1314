#include "kestrelvox/diarizer/offline/clustering/constrained_cluster_assignment.h"

#include <map>
#include <stdexcept>
#include <string>

#include "kestrelvox/diarizer/hungarian_assignment.h"

namespace kestrelvox::ConstrainedClusterAssignment {

std::vector<std::int64_t> assign(const FlatMatrix<double>& scores, const std::vector<std::int64_t>& chunkIndices) {
  if (scores.rows() != chunkIndices.size()) {
    throw std::invalid_argument("ConstrainedClusterAssignment: " + std::to_string(scores.rows()) + " score rows for " +
                                std::to_string(chunkIndices.size()) + " chunk indices");
  }
  std::vector<std::int64_t> result(chunkIndices.size(), -2);
  std::map<std::int64_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
  std::vector<std::vector<double>> table;
  for (const auto& [chunk, members] : groups) {
    table.clear();
    for (const std::size_t i : members) table.emplace_back(scores.row(i).begin(), scores.row(i).end());
    const std::vector<int> columns = HungarianAssignment::maxScoreAssignment(table);
    for (std::size_t k = 0; k < members.size(); ++k) result[members[k]] = columns[k] < 0 ? -2 : columns[k];
  }
  return result;
}

}  // namespace kestrelvox::ConstrainedClusterAssignment
