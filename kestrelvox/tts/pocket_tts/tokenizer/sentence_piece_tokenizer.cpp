#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {
namespace {

// Below the combining marks every text is its own NFC form, which spares the
// normaliser for the common candidates.
bool alreadyComposed(std::u32string_view scalars) {
  return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return c < 0x300; });
}

std::string keyOf(std::u32string_view scalars) {
  std::string text = utf8FromScalars(scalars);
  return alreadyComposed(scalars) ? text : normalizeNFC(text);
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t id = 0; id < pieces_.size(); ++id) {
    const std::u32string scalars = unicodeScalars(pieces_[id].piece);
    pieceToId_[keyOf(scalars)] = static_cast<std::int64_t>(id);
    maxPieceLength_ = std::max(maxPieceLength_, scalars.size());
  }
}

std::int64_t SentencePieceTokenizer::lookup(std::u32string_view scalars) const {
  const auto found = pieceToId_.find(keyOf(scalars));
  return found == pieceToId_.end() ? -1 : found->second;
}

std::int64_t SentencePieceTokenizer::pieceId(std::string_view piece) const { return lookup(unicodeScalars(piece)); }

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  std::u32string scalars = U"\u2581";
  for (char32_t c : unicodeScalars(text)) scalars += c == U' ' ? U'\u2581' : c;
  const std::size_t n = scalars.size();

  constexpr float kUnreached = -std::numeric_limits<float>::infinity();
  std::vector<float> best(n + 1, kUnreached);
  std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1, {0, 0});  // piece id, start
  best[0] = 0;
  const std::u32string_view all(scalars);
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(best[k]) || best[k] == kUnreached) continue;  // unreachable
    const std::size_t longest = std::min(maxPieceLength_, n - k);
    for (std::size_t length = 1; length <= longest; ++length) {
      const std::int64_t id = lookup(all.substr(k, length));
      if (id < 0) continue;
      const float candidate = pieces_[static_cast<std::size_t>(id)].score + best[k];
      if (best[k + length] < candidate) {
        best[k + length] = candidate;
        back[k + length] = {id, k};
      }
    }
  }

  std::vector<std::int64_t> ids;
  if (std::isfinite(best[n])) {
    for (std::size_t position = n; position > 0; position = back[position].second) ids.push_back(back[position].first);
    std::reverse(ids.begin(), ids.end());
    return ids;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (const std::int64_t id = lookup(all.substr(i, 1)); id >= 0) ids.push_back(id);
  return ids;
}

}  // namespace kestrelvox
