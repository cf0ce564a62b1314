#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrelvox/asr/shared/custom_vocabulary_term.h"

// Custom vocabulary for greedy transducer decoding: the terms are spelled
// the way the token vocabulary spells text (lower case, NFC, a word marker
// before every word), and at every step the tokens that start a term, or
// continue one the emitted text has begun, are offered with the term's
// boost. A candidate wins a step when its score plus its boost beats the
// best plain score.
namespace kestrelvox {

class NemotronVocabularyBias {
 public:
  struct Candidate {
    std::int64_t tokenId = 0;
    float boost = 0;
    bool operator==(const Candidate&) const = default;
  };

  // A term weight above this is a rescoring value, not a per-token bonus.
  static constexpr float kMaxPerTokenWeight = 6.0f;

  // None when no term yields a usable surface. `pieces` maps token ids to
  // their raw vocabulary pieces; pieces in angle brackets are special tokens
  // and never offered.
  static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                      const std::map<std::int64_t, std::string>& pieces,
                                                      float defaultBoost);

  // Follows an emitted token; ids without a piece change nothing.
  void observe(std::int64_t tokenId);
  // Forgets the emitted text: only fresh starts are offered afterwards.
  void resetMatchState();
  // The candidates of the next step, in increasing token-id order, each
  // with the largest boost any term offers it. Cached until the emitted
  // text changes.
  const std::vector<Candidate>& candidates();

  // The term's text and aliases that are long enough to bias: at least 3
  // characters without white space, 2 when the surface holds CJK; none when
  // the term's boost is not above 0.
  static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
  // The surface as token pieces spell it, as Unicode scalars.
  static std::u32string pieceForm(const std::string& surface);

 private:
  struct Entry {
    std::u32string pieceForm;
    float boost = 0;
  };
  struct TrieNode {
    std::unordered_map<char32_t, std::size_t> children;
    std::vector<std::size_t> entryIndices;
  };
  using PieceTable = std::unordered_map<std::u32string, std::vector<std::int64_t>>;

  NemotronVocabularyBias() = default;
  static void accumulate(const Entry& entry, std::size_t offset, const PieceTable& idsByPiece,
                         std::map<std::int64_t, float>& into);

  std::vector<Entry> entries_;
  // Node 0 is the root.
  std::vector<TrieNode> trie_;
  std::map<std::int64_t, float> freshStartCandidates_;
  PieceTable idsByPiece_;
  std::unordered_map<std::int64_t, std::u32string> pieceById_;
  std::u32string tail_;
  std::size_t tailCap_ = 0;
  std::optional<std::vector<Candidate>> cached_;
};

}  // namespace kestrelvox
