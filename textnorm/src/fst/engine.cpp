#include "textnorm/src/fst/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/matcher.h>
#include <fst/rmepsilon.h>

#include "textnorm/src/fst/fst_grammar.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::fst::engine {

namespace {

using StateId = Arc::StateId;
using Weight = Arc::Weight;
using Matcher = ::fst::SortedMatcher<::fst::Fst<Arc>>;
using Filter = ::fst::SequenceComposeFilter<Matcher>;

VectorFst acceptor(std::string_view text) {
  VectorFst a;
  a.ReserveStates(static_cast<StateId>(text.size() + 1));
  StateId previous = a.AddState();
  a.SetStart(previous);
  for (const char c : text) {
    const StateId next = a.AddState();
    const auto label = static_cast<Arc::Label>(static_cast<unsigned char>(c));
    a.AddArc(previous, Arc(label, label, Weight::One(), next));
    previous = next;
  }
  a.SetFinal(previous, Weight::One());
  return a;
}

// Expands the lazy composition state by state, in the order its states are
// numbered, and gives up past the budget.
bool expand(const ::fst::ComposeFst<Arc>& composed, VectorFst& out, std::size_t budget) {
  const StateId start = composed.Start();
  if (start == ::fst::kNoStateId) return true;
  auto ensure = [&out](StateId s) {
    while (out.NumStates() <= s) out.AddState();
  };
  ensure(start);
  out.SetStart(start);
  for (StateId s = 0; s < out.NumStates(); ++s) {
    out.SetFinal(s, composed.Final(s));
    for (::fst::ArcIterator<::fst::ComposeFst<Arc>> it(composed, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      if (static_cast<std::size_t>(arc.nextstate) >= budget) return false;
      ensure(arc.nextstate);
      out.AddArc(s, arc);
    }
  }
  return true;
}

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
  {
    const VectorFst a = acceptor(text);
    ::fst::ComposeFstOptions<Arc, Matcher, Filter> options;
    const ::fst::ComposeFst<Arc> composed(a, g, options);
    if (!expand(composed, c, stateBudget)) return std::nullopt;
    if (composed.Properties(::fst::kError, false) != 0) return std::nullopt;
  }
  if (times != nullptr) times->states += static_cast<std::size_t>(c.NumStates());
  watch.lap(&StageTimes::composition);
  ::fst::Connect(&c);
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
