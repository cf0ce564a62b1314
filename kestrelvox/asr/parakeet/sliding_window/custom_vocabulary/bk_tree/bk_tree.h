#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"

namespace kestrelvox {

// A Burkhard-Keller metric tree over vocabulary terms, keyed by each term's
// lower-cased text and searched by edit distance in user-perceived
// characters, so a word's near matches are found without comparing it with
// every term. Built once, then only read; any number of searches may run at
// once.
//
// Nodes live in one flat list and refer to their children by position, so
// neither building, searching nor destroying recurses: a long chain of equal
// terms cannot exhaust the stack.
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    // Edit distance between the lower-cased query and normalizedText.
    int distance = 0;
    bool operator==(const SearchResult&) const = default;
  };

  BKTree() = default;
  // Inserting the terms one by one in the given order gives the same tree as
  // grouping each subtree's terms by their distance to its first one.
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every stored term within `maxDistance` of the lower-cased query, in the
  // order the walk finds them (not sorted).
  std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

  bool isEmpty() const { return nodes_.empty(); }
  // Terms the tree was built from, duplicates included.
  std::size_t count() const { return termCount_; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    // Child position by its distance to this node's text.
    std::map<int, std::size_t> children;
  };

  std::vector<Node> nodes_;  // nodes_[0] is the root
  // Equal texts form a chain of distance-0 children. Each node knows the
  // chain's first node, and the first node knows the last, so an equal text
  // joins the chain without walking it.
  std::vector<std::size_t> chainHead_;
  std::vector<std::size_t> chainTail_;
  std::size_t termCount_ = 0;
};

}  // namespace kestrelvox
