#include "textnorm/src/fst/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/shortest-path.h>

#include "textnorm/src/fst/fixture_util.h"
#include "textnorm/src/fst/fst_grammar.h"

namespace textnorm::fst {
namespace {

std::unique_ptr<Grammar> fixture(const std::string& name) {
  return load_gz(testing::bytesOf(testing::readFixture(name + ".fst.gz")));
}

TEST(Engine, BestPathOutputs) {
  struct Case {
    const char* grammar;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"copy_abc", "abcab", "abcab"},
      {"copy_abc", "", std::nullopt},       // accepted, but nothing written
      {"copy_abc", "abd", std::nullopt},    // a byte the grammar never reads
      {"copy_abc", "a\xC3\xA9", std::nullopt},
      {"insert", "a", "xay"},               // output written by arcs that read nothing
      {"insert", "aa", std::nullopt},
      {"silent", "a", std::nullopt},        // only epsilons written
      {"bad_output", "a", "\xEF\xBF\xBD("},  // C3 28: the lead byte alone is invalid
      {"bad_output", "b", "\xEF\xBF\xBD"},
      // Equal costs into one state: the relaxation that comes first in the
      // visiting order stays; epsilon removal leaves the start's arcs with
      // the "a:y" arc first, whose branch is visited first.
      {"tie", "ab", "yq"},
      {"tiny", "a", "b"},
      {"unsorted", "ab", std::nullopt},     // arcs not sorted by input label
      {"pointer_loop", "a", std::nullopt},  // the back pointers form a loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grammar) + " on \"" + c.text + "\"");
    EXPECT_EQ(engine::apply(*fixture(c.grammar), c.text), c.expected);
  }
}

TEST(Engine, StopsAtTheStateBudget) {
  const auto copy = fixture("copy_abc");
  const std::string text(100, 'a');
  EXPECT_EQ(engine::apply(*copy, text, 200), text);
  EXPECT_EQ(engine::apply(*copy, text, 50), std::nullopt);
}

// The library's own search on the same composition, where its two best
// paths show a unique best cost.
std::optional<std::pair<float, std::string>> libraryBest(const VectorFst& grammar, const std::string& text) {
  VectorFst acceptor;
  auto s = acceptor.AddState();
  acceptor.SetStart(s);
  for (const char c : text) {
    const auto next = acceptor.AddState();
    const int label = static_cast<unsigned char>(c);
    acceptor.AddArc(s, Arc(label, label, 0, next));
    s = next;
  }
  acceptor.SetFinal(s, 0);
  VectorFst composed;
  ::fst::Compose(acceptor, grammar, &composed);
  VectorFst paths;
  ::fst::ShortestPath(composed, &paths, 2);
  if (paths.Start() == ::fst::kNoStateId) return std::nullopt;
  std::vector<std::pair<float, std::string>> found;
  for (::fst::ArcIterator<VectorFst> first(paths, paths.Start()); !first.Done(); first.Next()) {
    float cost = first.Value().weight.Value();
    std::string out;
    if (first.Value().olabel != 0) out.push_back(static_cast<char>(first.Value().olabel));
    auto state = first.Value().nextstate;
    while (paths.NumArcs(state) > 0) {
      ::fst::ArcIterator<VectorFst> it(paths, state);
      cost += it.Value().weight.Value();
      if (it.Value().olabel != 0) out.push_back(static_cast<char>(it.Value().olabel));
      state = it.Value().nextstate;
    }
    cost += paths.Final(state).Value();
    found.emplace_back(cost, out);
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  if (found.size() == 2 && std::fabs(found[0].first - found[1].first) < 1e-3f) return std::nullopt;
  return found[0];
}

TEST(Engine, AgreesWithTheLibrarySearchOnRandomGrammars) {
  std::mt19937 rng(20240601);
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    VectorFst g;
    const int n = 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) g.AddState();
    g.SetStart(0);
    int serial = 0;
    auto weight = [&] { return static_cast<float>(rng() % 1000) / 8.0f - 40.0f + 0.001f * static_cast<float>(++serial); };
    for (int i = 0; i < n; ++i) {
      const int arcs = static_cast<int>(rng() % 4);
      for (int a = 0; a < arcs && i + 1 < n; ++a) {
        const int to = i + 1 + static_cast<int>(rng() % static_cast<unsigned>(n - i - 1));
        const int in = rng() % 4 == 0 ? 0 : 'a' + static_cast<int>(rng() % 3);
        const int out = rng() % 5 == 0 ? 0 : 'x' + static_cast<int>(rng() % 3);
        g.AddArc(i, Arc(in, out, weight(), to));
      }
      if (rng() % 3 == 0 || i == n - 1) g.SetFinal(i, weight());
    }
    ::fst::ArcSort(&g, ::fst::ILabelCompare<Arc>());
    const auto grammar = makeGrammar(g);
    for (int t = 0; t < 6; ++t) {
      std::string text;
      const int length = static_cast<int>(rng() % 4);
      for (int i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + rng() % 3));
      const auto best = libraryBest(grammar->impl().fst, text);
      if (!best) continue;
      const auto ours = engine::apply(*grammar, text);
      SCOPED_TRACE("round " + std::to_string(round) + " text \"" + text + "\"");
      if (best->second.empty()) {
        EXPECT_EQ(ours, std::nullopt);
      } else {
        EXPECT_EQ(ours, best->second);
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace textnorm::fst
