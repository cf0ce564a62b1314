#include "kestrelvox/asr/parakeet/sliding_window/ctc/ctc_decoding.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <utility>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;
using Frame = std::span<const float>;

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordBoundary = "\u2581";

// The frames of a score matrix as spans, over the array's own memory when it
// is float32 with contiguous rows, otherwise over a dense copy.
struct FrameRows {
  std::vector<float> storage;
  std::vector<Frame> rows;
};

FrameRows frameRows(const std::vector<std::vector<float>>& frames) {
  FrameRows result;
  result.rows.reserve(frames.size());
  for (const auto& frame : frames) result.rows.emplace_back(frame);
  return result;
}

// Frame t, token v is element [0, t, v, 0, ...] whatever the layout.
FrameRows frameRows(const ml::MultiArray& array) {
  FrameRows result;
  if (!array || array.shape().size() < 3 || array.count() == 0) return result;
  const auto frames = static_cast<std::size_t>(array.shape()[1]);
  const auto tokens = static_cast<std::size_t>(array.shape()[2]);
  const ml::Strides& strides = array.strides();
  result.rows.reserve(frames);
  if (array.dataType() == ml::DataType::float32 && strides[2] == 1) {
    const float* base = array.dataAs<const float>();
    for (std::size_t t = 0; t < frames; ++t) {
      result.rows.emplace_back(base + static_cast<std::int64_t>(t) * strides[1], tokens);
    }
    return result;
  }
  result.storage.resize(frames * tokens);
  std::vector<std::int64_t> index(array.shape().size(), 0);
  for (std::size_t t = 0; t < frames; ++t) {
    index[1] = static_cast<std::int64_t>(t);
    for (std::size_t v = 0; v < tokens; ++v) {
      index[2] = static_cast<std::int64_t>(v);
      result.storage[t * tokens + v] = static_cast<float>(array.value(index));
    }
  }
  for (std::size_t t = 0; t < frames; ++t) result.rows.emplace_back(result.storage.data() + t * tokens, tokens);
  return result;
}

std::string greedyDecode(std::span<const Frame> frames, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  std::vector<std::int64_t> ids;
  std::int64_t previous = -1;
  for (const Frame frame : frames) {
    if (frame.empty()) continue;
    std::size_t best = 0;
    for (std::size_t v = 1; v < frame.size(); ++v) {
      if (frame[v] > frame[best]) best = v;
    }
    const auto id = static_cast<std::int64_t>(best);
    if (id != blankId && id != previous) ids.push_back(id);
    previous = id;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

// Whether score a ranks strictly before b: larger first, NaN after every
// number, so sorting stays well defined on corrupt model output.
bool ranksBefore(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

float valueAt(Frame frame, std::int64_t id) {
  return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[static_cast<std::size_t>(id)] : kMinusInfinity;
}

std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

constexpr std::uint64_t kEmptyPrefixHash = 0x6a09e667f3bcc908ull;

std::uint64_t extendedHash(std::uint64_t hash, std::int64_t token) {
  return mixed(hash * 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(token) + 1);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string word;
  for (const auto& piece : pieces) word += piece;
  return word;
}

float lmGain(const ARPALanguageModel& lm, const std::string& word, const std::optional<std::string>& prev,
             float lmWeight, float wordBonus) {
  const std::optional<std::string_view> previous = prev ? std::optional<std::string_view>(*prev) : std::nullopt;
  return wordBonus + lmWeight * lm.score(word, previous);
}

// A hypothesis carried from one frame to the next, with the hash of its
// prefix and of its prefix without the last token.
struct Survivor {
  CtcBeam beam;
  std::uint64_t hash = kEmptyPrefixHash;
  std::uint64_t parentHash = 0;
};

// A hypothesis of the frame being built: survivor `base`'s prefix, followed
// by `token` when `extended`.
struct Entry {
  std::size_t base = 0;
  bool extended = false;
  std::int64_t token = 0;
  float pBlank = kMinusInfinity;
  float pNonBlank = kMinusInfinity;
  float lmScore = 0;
  std::vector<std::string> wordPieces;
  std::optional<std::string> prevWord;

  float total() const { return logAddExp(pBlank, pNonBlank) + lmScore; }
};

struct ExtensionKey {
  std::size_t base;
  std::int64_t token;
  bool operator==(const ExtensionKey&) const = default;
};

struct ExtensionKeyHash {
  std::size_t operator()(const ExtensionKey& key) const noexcept {
    return static_cast<std::size_t>(extendedHash(key.base, key.token));
  }
};

class PrefixBeamSearch {
 public:
  PrefixBeamSearch(const CtcVocabulary& vocabulary, const ARPALanguageModel* lm, std::size_t beamWidth,
                   float lmWeight, float wordBonus, std::int64_t blankId, std::size_t tokenCandidates)
      : vocabulary_(vocabulary),
        lm_(lm),
        beamWidth_(beamWidth),
        lmWeight_(lmWeight),
        wordBonus_(wordBonus),
        blankId_(blankId),
        tokenCandidates_(tokenCandidates) {}

  std::vector<CtcBeam> run(std::span<const Frame> frames) {
    if (frames.empty() || frames.front().empty()) return {};
    const std::size_t tokens = frames.front().size();
    survivors_.clear();
    survivors_.push_back(Survivor{});
    for (const Frame frame : frames) {
      selectCandidates(frame, tokens);
      expand(frame);
      prune();
    }
    return finish();
  }

 private:
  // Every id but the blank, best value first (equal values by id); only the
  // first tokenCandidates_ are kept.
  void selectCandidates(Frame frame, std::size_t tokens) {
    candidates_.clear();
    for (std::size_t v = 0; v < tokens; ++v) {
      if (static_cast<std::int64_t>(v) != blankId_) candidates_.push_back(static_cast<std::int64_t>(v));
    }
    const std::size_t kept = std::min(tokenCandidates_, candidates_.size());
    std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(kept), candidates_.end(),
                      [&](std::int64_t a, std::int64_t b) {
                        const float va = valueAt(frame, a), vb = valueAt(frame, b);
                        if (ranksBefore(va, vb)) return true;
                        if (ranksBefore(vb, va)) return false;
                        return a < b;
                      });
    candidates_.resize(kept);
  }

  void expand(Frame frame) {
    entries_.clear();
    stayEntry_.assign(survivors_.size(), kNone);
    extensionEntry_.clear();
    finishedWord_.assign(survivors_.size(), std::nullopt);
    indexExtensionsThatAreSurvivors();

    const float blankScore = valueAt(frame, blankId_);
    for (std::size_t i = 0; i < survivors_.size(); ++i) {
      const CtcBeam& h = survivors_[i].beam;
      const float total = logAddExp(h.pBlank, h.pNonBlank);
      addToStay(i, i, /*blank=*/true, total + blankScore, nullptr);
      const auto last = h.lastToken();
      for (const std::int64_t c : candidates_) {
        const float s = valueAt(frame, c);
        if (last && c == *last) {
          addToStay(i, i, /*blank=*/false, h.pNonBlank + s, nullptr);
          addToExtension(i, c, h.pBlank + s);
        } else {
          addToExtension(i, c, total + s);
        }
      }
    }
  }

  // Survivor j's prefix is survivor i's followed by j's last token when i's
  // hash is j's parent hash and the prefixes agree.
  void indexExtensionsThatAreSurvivors() {
    survivorTarget_.clear();
    byHash_.clear();
    for (std::size_t i = 0; i < survivors_.size(); ++i) byHash_.emplace(survivors_[i].hash, i);
    for (std::size_t j = 0; j < survivors_.size(); ++j) {
      const auto& prefix = survivors_[j].beam.prefix;
      if (prefix.empty()) continue;
      const auto [from, to] = byHash_.equal_range(survivors_[j].parentHash);
      for (auto it = from; it != to; ++it) {
        const auto& parent = survivors_[it->second].beam.prefix;
        if (parent.size() + 1 == prefix.size() && std::equal(parent.begin(), parent.end(), prefix.begin())) {
          survivorTarget_.emplace(ExtensionKey{it->second, prefix.back()}, j);
          break;
        }
      }
    }
  }

  // The language-model step for hypothesis i followed by token c: the gain
  // and the word pieces and previous word of the new prefix.
  struct LmFields {
    float lmScore;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
  };

  LmFields extensionFields(std::size_t i, std::int64_t c) {
    const CtcBeam& h = survivors_[i].beam;
    if (lm_ == nullptr) return {h.lmScore, h.wordPieces, h.prevWord};
    const auto found = vocabulary_.find(c);
    const std::string_view piece = found != vocabulary_.end() ? std::string_view(found->second) : std::string_view();
    if (!piece.starts_with(kWordBoundary)) {
      LmFields fields{h.lmScore, h.wordPieces, h.prevWord};
      fields.wordPieces.emplace_back(piece);
      return fields;
    }
    // The word finished by this piece depends only on h; score it once.
    auto& finished = finishedWord_[i];
    if (!finished) {
      std::string word = joined(h.wordPieces);
      const float gain = word.empty() ? 0.0f : lmGain(*lm_, word, h.prevWord, lmWeight_, wordBonus_);
      finished = FinishedWord{std::move(word), gain};
    }
    LmFields fields{h.lmScore + finished->gain, {}, finished->word.empty() ? h.prevWord : finished->word};
    const std::string_view rest = piece.substr(kWordBoundary.size());
    if (!rest.empty()) fields.wordPieces.emplace_back(rest);
    return fields;
  }

  void addPart(Entry& entry, bool blank, float value) {
    float& part = blank ? entry.pBlank : entry.pNonBlank;
    part = logAddExp(part, value);
  }

  // Adds to the entry of survivor j's own prefix; a new entry takes the
  // language-model fields of survivor i as they are, or those of the
  // extension that reaches j's prefix.
  void addToStay(std::size_t j, std::size_t i, bool blank, float value, LmFields* fromExtension) {
    if (stayEntry_[j] == kNone) {
      Entry entry;
      entry.base = j;
      if (fromExtension != nullptr) {
        entry.lmScore = fromExtension->lmScore;
        entry.wordPieces = std::move(fromExtension->wordPieces);
        entry.prevWord = std::move(fromExtension->prevWord);
      } else {
        const CtcBeam& h = survivors_[i].beam;
        entry.lmScore = h.lmScore;
        entry.wordPieces = h.wordPieces;
        entry.prevWord = h.prevWord;
      }
      stayEntry_[j] = entries_.size();
      entries_.push_back(std::move(entry));
    }
    addPart(entries_[stayEntry_[j]], blank, value);
  }

  void addToExtension(std::size_t i, std::int64_t c, float value) {
    if (const auto target = survivorTarget_.find(ExtensionKey{i, c}); target != survivorTarget_.end()) {
      if (stayEntry_[target->second] == kNone) {
        LmFields fields = extensionFields(i, c);
        addToStay(target->second, i, false, value, &fields);
      } else {
        addToStay(target->second, i, false, value, nullptr);
      }
      return;
    }
    const auto [slot, inserted] = extensionEntry_.try_emplace(ExtensionKey{i, c}, entries_.size());
    if (inserted) {
      LmFields fields = extensionFields(i, c);
      Entry entry;
      entry.base = i;
      entry.extended = true;
      entry.token = c;
      entry.lmScore = fields.lmScore;
      entry.wordPieces = std::move(fields.wordPieces);
      entry.prevWord = std::move(fields.prevWord);
      entries_.push_back(std::move(entry));
    }
    addPart(entries_[slot->second], false, value);
  }

  // Lexicographic order of two entries' prefixes.
  bool prefixLess(const Entry& a, const Entry& b) const {
    const auto& pa = survivors_[a.base].beam.prefix;
    const auto& pb = survivors_[b.base].beam.prefix;
    const std::size_t na = pa.size() + (a.extended ? 1 : 0);
    const std::size_t nb = pb.size() + (b.extended ? 1 : 0);
    const auto at = [](const std::vector<std::int64_t>& p, const Entry& e, std::size_t k) {
      return k < p.size() ? p[k] : e.token;
    };
    for (std::size_t k = 0; k < std::min(na, nb); ++k) {
      const std::int64_t x = at(pa, a, k), y = at(pb, b, k);
      if (x != y) return x < y;
    }
    return na < nb;
  }

  // Best total first, NaN last; equal totals in increasing prefix order.
  void prune() {
    order_.resize(entries_.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    totals_.resize(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e) totals_[e] = entries_[e].total();
    const std::size_t kept = std::min(beamWidth_, entries_.size());
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(kept), order_.end(),
                      [&](std::size_t a, std::size_t b) {
                        if (ranksBefore(totals_[a], totals_[b])) return true;
                        if (ranksBefore(totals_[b], totals_[a])) return false;
                        return prefixLess(entries_[a], entries_[b]);
                      });

    std::vector<Survivor> next;
    next.reserve(kept);
    for (std::size_t k = 0; k < kept; ++k) {
      Entry& entry = entries_[order_[k]];
      const Survivor& base = survivors_[entry.base];
      Survivor survivor;
      survivor.beam.prefix = base.beam.prefix;
      if (entry.extended) {
        survivor.beam.prefix.push_back(entry.token);
        survivor.hash = extendedHash(base.hash, entry.token);
        survivor.parentHash = base.hash;
      } else {
        survivor.hash = base.hash;
        survivor.parentHash = base.parentHash;
      }
      survivor.beam.pBlank = entry.pBlank;
      survivor.beam.pNonBlank = entry.pNonBlank;
      survivor.beam.lmScore = entry.lmScore;
      survivor.beam.wordPieces = std::move(entry.wordPieces);
      survivor.beam.prevWord = std::move(entry.prevWord);
      next.push_back(std::move(survivor));
    }
    // The next frame visits the hypotheses in increasing prefix order.
    std::sort(next.begin(), next.end(),
              [](const Survivor& a, const Survivor& b) { return a.beam.prefix < b.beam.prefix; });
    survivors_ = std::move(next);
  }

  std::vector<CtcBeam> finish() {
    std::vector<CtcBeam> beams;
    beams.reserve(survivors_.size());
    for (Survivor& survivor : survivors_) {
      CtcBeam& beam = survivor.beam;
      if (lm_ != nullptr) {
        const std::string word = joined(beam.wordPieces);
        if (!word.empty()) beam.lmScore += lmGain(*lm_, word, beam.prevWord, lmWeight_, wordBonus_);
      }
      beams.push_back(std::move(beam));
    }
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return ranksBefore(a.total(), b.total()); });
    return beams;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct FinishedWord {
    std::string word;
    float gain;
  };

  const CtcVocabulary& vocabulary_;
  const ARPALanguageModel* lm_;
  std::size_t beamWidth_;
  float lmWeight_;
  float wordBonus_;
  std::int64_t blankId_;
  std::size_t tokenCandidates_;

  std::vector<Survivor> survivors_;
  std::vector<std::int64_t> candidates_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> stayEntry_;
  std::unordered_map<ExtensionKey, std::size_t, ExtensionKeyHash> extensionEntry_;
  std::unordered_map<ExtensionKey, std::size_t, ExtensionKeyHash> survivorTarget_;
  std::unordered_multimap<std::uint64_t, std::size_t> byHash_;
  std::vector<std::optional<FinishedWord>> finishedWord_;
  std::vector<std::size_t> order_;
  std::vector<float> totals_;
};

std::size_t nonNegative(int value) { return value > 0 ? static_cast<std::size_t>(value) : 0; }

std::string bestText(const std::vector<CtcBeam>& beams, const CtcVocabulary& vocabulary) {
  return beams.empty() ? std::string() : decodeCtcTokenIds(beams.front().prefix, vocabulary);
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<std::int64_t> CtcBeam::lastToken() const {
  if (prefix.empty()) return std::nullopt;
  return prefix.back();
}

float logAddExp(float a, float b) {
  if (a == kMinusInfinity) return b;
  if (b == kMinusInfinity) return a;
  const float m = a > b ? a : b;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(std::span<const std::int64_t> ids, const CtcVocabulary& vocabulary) {
  std::string text;
  for (const std::int64_t id : ids) {
    const auto found = vocabulary.find(id);
    if (found == vocabulary.end()) continue;
    const std::string_view piece = found->second;
    for (std::size_t at = 0; at < piece.size();) {
      if (piece.compare(at, kWordBoundary.size(), kWordBoundary) == 0) {
        text += ' ';
        at += kWordBoundary.size();
      } else {
        text += piece[at++];
      }
    }
  }
  return std::string(trimAscii(text, " \t"));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
  const FrameRows frames = frameRows(logProbs);
  return greedyDecode(frames.rows, vocabulary, blankId);
}

std::string ctcGreedyDecode(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  const FrameRows frames = frameRows(logProbs);
  return greedyDecode(frames.rows, vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates) {
  const FrameRows frames = frameRows(logProbs);
  return bestText(detail::ctcBeamSearchHypotheses(frames.rows, vocabulary, lm, beamWidth, lmWeight, wordBonus,
                                                  blankId, tokenCandidates),
                  vocabulary);
}

std::string ctcBeamSearch(const ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates) {
  const FrameRows frames = frameRows(logProbs);
  return bestText(detail::ctcBeamSearchHypotheses(frames.rows, vocabulary, lm, beamWidth, lmWeight, wordBonus,
                                                  blankId, tokenCandidates),
                  vocabulary);
}

namespace detail {

std::vector<CtcBeam> ctcBeamSearchHypotheses(std::span<const std::span<const float>> frames,
                                             const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                                             int beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                             int tokenCandidates) {
  PrefixBeamSearch search(vocabulary, lm, nonNegative(beamWidth), lmWeight, wordBonus, blankId,
                          nonNegative(tokenCandidates));
  return search.run(frames);
}

}  // namespace detail
}  // namespace kestrelvox
