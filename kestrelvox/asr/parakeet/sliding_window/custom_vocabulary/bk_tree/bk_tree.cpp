#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/bk_tree/bk_tree.h"

#include <optional>
#include <utility>

#include "kestrelvox/shared/text/string_utils.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
  nodes_.reserve(terms.size());
  chainHead_.reserve(terms.size());
  chainTail_.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) {
    const std::size_t added = nodes_.size();
    nodes_.push_back(Node{term, term.textLowercased(), {}});
    chainHead_.push_back(added);
    chainTail_.push_back(added);
    if (added == 0) continue;
    std::size_t at = 0;
    while (true) {
      const int distance = StringUtils::levenshteinDistance(nodes_[added].normalizedText, nodes_[at].normalizedText);
      if (distance == 0) {
        // Everything below `at` along distance-0 edges has the same text.
        const std::size_t head = chainHead_[at];
        nodes_[chainTail_[head]].children.emplace(0, added);
        chainHead_[added] = head;
        chainTail_[head] = added;
        break;
      }
      const auto child = nodes_[at].children.find(distance);
      if (child == nodes_[at].children.end()) {
        nodes_[at].children.emplace(distance, added);
        break;
      }
      at = child->second;
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty()) return results;
  const std::string lowered = lowercased(query);
  // A distance-0 child has its parent's text, hence its parent's distance.
  std::vector<std::pair<std::size_t, std::optional<int>>> stack{{0, std::nullopt}};
  while (!stack.empty()) {
    const auto [index, known] = stack.back();
    stack.pop_back();
    const Node& node = nodes_[index];
    const int distance = known ? *known : StringUtils::levenshteinDistance(lowered, node.normalizedText);
    if (distance <= maxDistance) results.push_back(SearchResult{node.term, node.normalizedText, distance});
    const int low = distance - maxDistance > 0 ? distance - maxDistance : 0;
    const long high = static_cast<long>(distance) + maxDistance;
    for (const auto& [edge, child] : node.children) {
      if (edge < low || edge > high) continue;
      stack.emplace_back(child, edge == 0 ? std::optional<int>(distance) : std::nullopt);
    }
  }
  return results;
}

}  // namespace kestrelvox
