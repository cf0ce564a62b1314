#include "kestrelvox/asr/streaming/nemotron/nemotron_vocabulary_bias.h"

#include <algorithm>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

namespace {

constexpr char32_t kWordMarker = U'\u2581';

bool isCjkScalar(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::string normalizedForBias(const std::string& text) { return normalizeNFC(lowercased(text)); }

float boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
  const std::optional<float>& weight = term.weight();
  return weight && *weight <= NemotronVocabularyBias::kMaxPerTokenWeight ? *weight : defaultBoost;
}

}  // namespace

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
  // Written so that a NaN weight (not above 0 either) switches the term off.
  if (!(boostOf(term, defaultBoost) > 0.0f)) return {};
  std::vector<std::string> surfaces = {term.text()};
  if (term.aliases()) surfaces.insert(surfaces.end(), term.aliases()->begin(), term.aliases()->end());
  std::vector<std::string> usable;
  for (const std::string& surface : surfaces) {
    const std::u32string scalars = unicodeScalars(surface);
    const bool cjk = std::any_of(scalars.begin(), scalars.end(), isCjkScalar);
    std::u32string stripped;
    for (const char32_t c : scalars) {
      if (!isUnicodeWhitespace(c)) stripped.push_back(c);
    }
    const std::size_t characters = graphemeCount(utf8FromScalars(stripped));
    if (characters >= (cjk ? 2u : 3u)) usable.push_back(surface);
  }
  return usable;
}

std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
  const std::string normalized = normalizedForBias(surface);
  const std::u32string scalars = unicodeScalars(normalized);
  const bool dense = !scalars.empty() && isCjkScalar(scalars.front());
  std::u32string form;
  bool inWord = dense;
  for (const std::string& character : graphemeClusters(normalized)) {
    const std::u32string characterScalars = unicodeScalars(character);
    if (!characterScalars.empty() && isUnicodeWhitespace(characterScalars.front())) {
      inWord = dense;
      continue;
    }
    if (!inWord) form.push_back(kWordMarker);
    form += characterScalars;
    inWord = true;
  }
  return form;
}

void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, const PieceTable& idsByPiece,
                                        std::map<std::int64_t, float>& into) {
  const std::u32string& form = entry.pieceForm;
  if (offset >= form.size()) return;
  std::u32string piece;
  std::size_t letters = 0;
  for (std::size_t i = offset; i < form.size(); ++i) {
    piece.push_back(form[i]);
    if (form[i] != kWordMarker) ++letters;
    if (piece.size() == 1 && piece.front() == kWordMarker) continue;
    const auto found = idsByPiece.find(piece);
    if (found == idsByPiece.end()) continue;
    // At a word's start a marker and one letter would fire on every word
    // beginning with that letter.
    if (offset == 0 && form.front() == kWordMarker && letters < 2) continue;
    for (const std::int64_t id : found->second) {
      const auto [slot, inserted] = into.emplace(id, entry.boost);
      if (!inserted && slot->second < entry.boost) slot->second = entry.boost;
    }
  }
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<std::int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
  std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
  for (const CustomVocabularyTerm& term : terms) {
    const float boost = boostOf(term, defaultBoost);
    for (const std::string& surface : usableSurfaces(term, defaultBoost)) {
      Entry entry{pieceForm(surface), boost};
      // A surface of white space only spells nothing it could match.
      if (entry.pieceForm.empty()) continue;
      bias->tailCap_ = std::max(bias->tailCap_, entry.pieceForm.size());
      bias->entries_.push_back(std::move(entry));
    }
  }
  if (bias->entries_.empty()) return nullptr;

  for (const auto& [id, raw] : pieces) {
    if (raw.size() >= 2 && raw.front() == '<' && raw.back() == '>') continue;
    std::u32string piece = unicodeScalars(normalizedForBias(raw));
    bias->idsByPiece_[piece].push_back(id);
    bias->pieceById_.emplace(id, std::move(piece));
  }

  bias->trie_.emplace_back();
  for (std::size_t i = 0; i < bias->entries_.size(); ++i) {
    std::size_t node = 0;
    for (const char32_t c : bias->entries_[i].pieceForm) {
      const auto found = bias->trie_[node].children.find(c);
      std::size_t child = 0;
      if (found == bias->trie_[node].children.end()) {
        child = bias->trie_.size();
        bias->trie_[node].children.emplace(c, child);
        bias->trie_.emplace_back();
      } else {
        child = found->second;
      }
      node = child;
      bias->trie_[node].entryIndices.push_back(i);
    }
  }

  for (const Entry& entry : bias->entries_) accumulate(entry, 0, bias->idsByPiece_, bias->freshStartCandidates_);
  return bias;
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
  const auto found = pieceById_.find(tokenId);
  if (found == pieceById_.end()) return;
  tail_ += found->second;
  if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
  cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
  tail_.clear();
  cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
  if (cached_) return *cached_;
  std::map<std::int64_t, float> working = freshStartCandidates_;
  const std::size_t n = tail_.size();
  const std::size_t m = std::min(tailCap_, n);
  for (std::size_t s = n - m; s < n; ++s) {
    std::size_t node = 0;
    bool matched = true;
    for (std::size_t i = s; i < n; ++i) {
      const auto found = trie_[node].children.find(tail_[i]);
      if (found == trie_[node].children.end()) {
        matched = false;
        break;
      }
      node = found->second;
    }
    if (!matched) continue;
    for (const std::size_t index : trie_[node].entryIndices) accumulate(entries_[index], n - s, idsByPiece_, working);
  }
  std::vector<Candidate> list;
  list.reserve(working.size());
  for (const auto& [id, boost] : working) list.push_back({id, boost});
  cached_ = std::move(list);
  return *cached_;
}

}  // namespace kestrelvox
