#include "textnorm/src/fst/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fst/rmepsilon.h>

#include "textnorm/src/fst/fst_grammar.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::fst::engine {

namespace {

using StateId = Arc::StateId;
using Weight = Arc::Weight;

// The states of the text's acceptor composed with the grammar are pairs of a
// text position and a grammar state. They are numbered in the order they are
// first reached, expanding states in number order, and each state's arcs are
// the grammar state's epsilon-input arcs followed by its arcs that read the
// next byte: the numbering and order of the transducer library's lazy
// composition (sorted matchers, sequence filter), on which the later stages'
// choice between equal-cost paths depends. The library's own composition
// spent most of a call in its caches and general matchers.
class Composition {
 public:
  Composition(const VectorFst& grammar, std::string_view text) : grammar_(grammar), text_(text) {}

  // Writes the composition into `out`, or gives up once a state numbered
  // `budget` or more is reached.
  bool expand(VectorFst& out, std::size_t budget) {
    const StateId grammarStart = grammar_.Start();
    if (grammarStart == ::fst::kNoStateId) return true;
    const StateId start = find(0, grammarStart);
    ensure(out, start);
    out.SetStart(start);
    for (StateId s = 0; s < out.NumStates(); ++s) {
      const auto [position, q] = pairs_[static_cast<std::size_t>(s)];
      out.SetFinal(s, finalWeight(position, q));
      ::fst::ArcIteratorData<Arc> data;
      grammar_.InitArcIterator(q, &data);
      const std::size_t count = data.narcs;
      for (std::size_t k = firstWithLabel(data.arcs, count, 0); k < count && data.arcs[k].ilabel == 0; ++k) {
        if (!add(out, s, 0, data.arcs[k], position, budget)) return false;
      }
      if (position == text_.size()) continue;
      const auto label = static_cast<Arc::Label>(static_cast<unsigned char>(text_[position]));
      for (std::size_t k = firstWithLabel(data.arcs, count, label); k < count && data.arcs[k].ilabel == label; ++k) {
        if (!add(out, s, label, data.arcs[k], position + 1, budget)) return false;
      }
    }
    return true;
  }

 private:
  // The first arc whose input label is `label`, or `count`. The grammar's
  // arcs are sorted by input label (apply checks).
  static std::size_t firstWithLabel(const Arc* arcs, std::size_t count, Arc::Label label) {
    const Arc* found =
        std::lower_bound(arcs, arcs + count, label, [](const Arc& arc, Arc::Label l) { return arc.ilabel < l; });
    return found != arcs + count && found->ilabel == label ? static_cast<std::size_t>(found - arcs) : count;
  }

  Weight finalWeight(std::size_t position, StateId q) const {
    if (position != text_.size()) return Weight::Zero();
    const Weight w = grammar_.Final(q);
    if (w == Weight::Zero()) return w;
    return ::fst::Times(Weight::One(), w);
  }

  bool add(VectorFst& out, StateId s, Arc::Label ilabel, const Arc& grammarArc, std::size_t position,
           std::size_t budget) {
    const StateId next = find(position, grammarArc.nextstate);
    if (static_cast<std::size_t>(next) >= budget) return false;
    ensure(out, next);
    out.AddArc(s, Arc(ilabel, grammarArc.olabel, ::fst::Times(Weight::One(), grammarArc.weight), next));
    return true;
  }

  static void ensure(VectorFst& out, StateId s) {
    while (out.NumStates() <= s) out.AddState();
  }

  // The number of the pair (position, q), given the next free one when new.
  StateId find(std::size_t position, StateId q) {
    if (pairs_.size() * 2 >= slots_.size()) grow();
    for (std::size_t i = hash(position, q) & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == ::fst::kNoStateId) {
        slot = {position, q, static_cast<StateId>(pairs_.size())};
        pairs_.emplace_back(position, q);
        return slot.id;
      }
      if (slot.position == position && slot.q == q) return slot.id;
    }
  }

  static std::size_t hash(std::size_t position, StateId q) {
    std::uint64_t h = static_cast<std::uint64_t>(position) * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(q);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == ::fst::kNoStateId) continue;
      std::size_t i = hash(slot.position, slot.q) & mask_;
      while (slots_[i].id != ::fst::kNoStateId) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  struct Slot {
    std::size_t position = 0;
    StateId q = ::fst::kNoStateId;
    StateId id = ::fst::kNoStateId;
  };

  const VectorFst& grammar_;
  std::string_view text_;
  std::vector<std::pair<std::size_t, StateId>> pairs_;  // by state number
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Depth-first finishing order from the start, reversed: a topological order
// of an acyclic machine.
std::vector<StateId> visitingOrder(const VectorFst& c, StateId start) {
  const auto n = static_cast<std::size_t>(c.NumStates());
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::pair<StateId, bool>> stack{{start, false}};
  std::vector<StateId> order;
  order.reserve(n);
  while (!stack.empty()) {
    const auto [s, finished] = stack.back();
    stack.pop_back();
    if (finished) {
      order.push_back(s);
      continue;
    }
    if (visited[static_cast<std::size_t>(s)] != 0) continue;
    visited[static_cast<std::size_t>(s)] = 1;
    stack.emplace_back(s, true);
    for (::fst::ArcIterator<VectorFst> it(c, s); !it.Done(); it.Next()) {
      const StateId t = it.Value().nextstate;
      if (visited[static_cast<std::size_t>(t)] == 0) stack.emplace_back(t, false);
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// Adds the time since the last call to one stage, when timing is asked for.
class Stopwatch {
 public:
  explicit Stopwatch(StageTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
  void lap(double StageTimes::*stage) {
    if (times_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*stage += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  StageTimes* times_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

bool compose(const VectorFst& grammar, std::string_view text, std::size_t budget, VectorFst& out) {
  return Composition(grammar, text).expand(out, budget);
}

// Deletes the states that are not both reachable from the start and able to
// reach a final state, as the library's Connect does, and marks the machine
// accessible and coaccessible as it does. Two plain searches instead of its
// general strongly-connected-component visit, which took a fifth of a call.
void connect(VectorFst& c) {
  const auto n = static_cast<std::size_t>(c.NumStates());
  const StateId start = c.Start();
  // Without a start the library keeps every state.
  std::vector<std::uint8_t> keep(n, start == ::fst::kNoStateId ? 3 : 0);  // bit 0: reached; bit 1: reaches a final
  std::vector<std::size_t> firstIn(n + 1, 0);
  std::vector<StateId> stack;
  if (start != ::fst::kNoStateId) {
    keep[static_cast<std::size_t>(start)] = 1;
    stack.push_back(start);
  }
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (::fst::ArcIterator<VectorFst> it(c, s); !it.Done(); it.Next()) {
      auto& mark = keep[static_cast<std::size_t>(it.Value().nextstate)];
      if ((mark & 1) == 0) {
        mark |= 1;
        stack.push_back(it.Value().nextstate);
      }
    }
  }
  // Predecessor lists, for the search back from the final states.
  for (std::size_t s = 0; s < n; ++s) {
    for (::fst::ArcIterator<VectorFst> it(c, static_cast<StateId>(s)); !it.Done(); it.Next()) {
      ++firstIn[static_cast<std::size_t>(it.Value().nextstate) + 1];
    }
  }
  for (std::size_t s = 0; s < n; ++s) firstIn[s + 1] += firstIn[s];
  std::vector<StateId> from(firstIn[n]);
  {
    std::vector<std::size_t> fill(firstIn.begin(), firstIn.end() - 1);
    for (std::size_t s = 0; s < n; ++s) {
      for (::fst::ArcIterator<VectorFst> it(c, static_cast<StateId>(s)); !it.Done(); it.Next()) {
        from[fill[static_cast<std::size_t>(it.Value().nextstate)]++] = static_cast<StateId>(s);
      }
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    if (c.Final(static_cast<StateId>(s)) != Weight::Zero()) {
      keep[s] |= 2;
      stack.push_back(static_cast<StateId>(s));
    }
  }
  while (!stack.empty()) {
    const auto t = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    for (std::size_t k = firstIn[t]; k < firstIn[t + 1]; ++k) {
      auto& mark = keep[static_cast<std::size_t>(from[k])];
      if ((mark & 2) == 0) {
        mark |= 2;
        stack.push_back(from[k]);
      }
    }
  }
  std::vector<StateId> deleted;
  for (std::size_t s = 0; s < n; ++s) {
    if (keep[s] != 3) deleted.push_back(static_cast<StateId>(s));
  }
  c.DeleteStates(deleted);
  c.SetProperties(::fst::kAccessible | ::fst::kCoAccessible, ::fst::kAccessible | ::fst::kCoAccessible);
}

std::optional<std::string> apply(const Grammar& grammar, std::string_view text, std::size_t stateBudget,
                                 StageTimes* times) {
  const VectorFst& g = grammar.impl().fst;
  // The composition searches the grammar's arcs by input label; a grammar
  // stored otherwise cannot be applied.
  if (g.Properties(::fst::kILabelSorted, false) == 0) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  configureTransducerLibrary();

  Stopwatch watch(times);
  VectorFst c;
  if (!compose(g, text, stateBudget, c)) return std::nullopt;
  if (times != nullptr) times->states += static_cast<std::size_t>(c.NumStates());
  watch.lap(&StageTimes::composition);
  if (c.Start() == ::fst::kNoStateId) return std::nullopt;
  connect(c);
  watch.lap(&StageTimes::connection);
  if (c.NumStates() == 0 || c.Start() == ::fst::kNoStateId) return std::nullopt;
  ::fst::RmEpsilon(&c);
  watch.lap(&StageTimes::epsilonRemoval);
  if (c.Properties(::fst::kError, false) != 0 || c.Start() == ::fst::kNoStateId) return std::nullopt;

  const StateId s0 = c.Start();
  const auto n = static_cast<std::size_t>(c.NumStates());
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  std::vector<float> distance(n, kInfinity);
  struct Back {
    StateId from = ::fst::kNoStateId;
    Arc::Label output = 0;
  };
  std::vector<Back> back(n);
  distance[static_cast<std::size_t>(s0)] = 0;
  for (const StateId s : visitingOrder(c, s0)) {
    const float ds = distance[static_cast<std::size_t>(s)];
    if (ds == kInfinity) continue;
    for (::fst::ArcIterator<VectorFst> it(c, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      const float candidate = ds + arc.weight.Value();
      auto& target = distance[static_cast<std::size_t>(arc.nextstate)];
      if (candidate < target) {
        target = candidate;
        back[static_cast<std::size_t>(arc.nextstate)] = {s, arc.olabel};
      }
    }
  }

  StateId best = ::fst::kNoStateId;
  float bestTotal = kInfinity;
  for (StateId f = 0; f < static_cast<StateId>(n); ++f) {
    const float total = distance[static_cast<std::size_t>(f)] + c.Final(f).Value();
    if (total < bestTotal) {
      bestTotal = total;
      best = f;
    }
  }
  if (best == ::fst::kNoStateId) return std::nullopt;

  // A cycle that the single pass turned into a loop of back pointers would
  // never end the walk: a path has at most as many steps as there are states.
  std::string bytes;
  std::size_t steps = 0;
  for (StateId s = best; back[static_cast<std::size_t>(s)].from != ::fst::kNoStateId;
       s = back[static_cast<std::size_t>(s)].from) {
    if (++steps > n) return std::nullopt;
    // Only the low byte of a label is text; a zero byte is never written.
    const auto byte = static_cast<char>(back[static_cast<std::size_t>(s)].output & 0xFF);
    if (byte != '\0') bytes.push_back(byte);
  }
  std::reverse(bytes.begin(), bytes.end());
  watch.lap(&StageTimes::search);
  if (bytes.empty()) return std::nullopt;
  return text::replaceInvalidUtf8(bytes);
}

}  // namespace textnorm::fst::engine
