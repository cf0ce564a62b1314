#include "textnorm/src/fst/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/shortest-path.h>

#include "textnorm/src/fst/driver.h"
#include "textnorm/src/fst/fixture_util.h"
#include "textnorm/src/fst/fst_grammar.h"
#include "textnorm/src/fst/grammars.h"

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

// The transducer library's lazy composition of the text's acceptor with the
// grammar (sorted matchers, sequence filter), expanded state by state in
// number order: what engine::compose must reproduce, numbering and arc order
// included, since the search's choice between equal costs depends on them.
bool libraryComposition(const VectorFst& grammar, const std::string& text, std::size_t budget, VectorFst& out) {
  VectorFst acceptor;
  acceptor.AddState();
  acceptor.SetStart(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    acceptor.AddState();
    const int label = static_cast<unsigned char>(text[i]);
    acceptor.AddArc(static_cast<int>(i), Arc(label, label, Arc::Weight::One(), static_cast<int>(i + 1)));
  }
  acceptor.SetFinal(static_cast<int>(text.size()), Arc::Weight::One());
  using Matcher = ::fst::SortedMatcher<::fst::Fst<Arc>>;
  ::fst::ComposeFstOptions<Arc, Matcher, ::fst::SequenceComposeFilter<Matcher>> options;
  const ::fst::ComposeFst<Arc> composed(acceptor, grammar, options);
  const auto start = composed.Start();
  if (start == ::fst::kNoStateId) return true;
  while (out.NumStates() <= start) out.AddState();
  out.SetStart(start);
  for (int s = 0; s < out.NumStates(); ++s) {
    out.SetFinal(s, composed.Final(s));
    for (::fst::ArcIterator<::fst::ComposeFst<Arc>> it(composed, s); !it.Done(); it.Next()) {
      if (static_cast<std::size_t>(it.Value().nextstate) >= budget) return false;
      while (out.NumStates() <= it.Value().nextstate) out.AddState();
      out.AddArc(s, it.Value());
    }
  }
  EXPECT_EQ(composed.Properties(::fst::kError, false), 0u);
  return true;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal state for state and arc for arc, with the same known property bits.
void expectSameMachine(const VectorFst& expected, const VectorFst& actual) {
  ASSERT_EQ(actual.NumStates(), expected.NumStates());
  ASSERT_EQ(actual.Start(), expected.Start());
  EXPECT_EQ(actual.Properties(::fst::kFstProperties, false), expected.Properties(::fst::kFstProperties, false));
  for (int s = 0; s < expected.NumStates(); ++s) {
    ASSERT_TRUE(sameBits(actual.Final(s).Value(), expected.Final(s).Value())) << "state " << s;
    ASSERT_EQ(actual.NumArcs(s), expected.NumArcs(s)) << "state " << s;
    ::fst::ArcIterator<VectorFst> a(actual, s);
    for (::fst::ArcIterator<VectorFst> e(expected, s); !e.Done(); e.Next(), a.Next()) {
      const Arc& x = e.Value();
      const Arc& y = a.Value();
      ASSERT_TRUE(x.ilabel == y.ilabel && x.olabel == y.olabel && x.nextstate == y.nextstate &&
                  sameBits(x.weight.Value(), y.weight.Value()))
          << "state " << s << " arc " << a.Position();
    }
  }
}

// engine::compose and engine::connect against the library's composition and
// Connect on one grammar and text: the same machines, and (when asked) the
// same point of giving up under a budget smaller than the composition.
void expectStagesMatchTheLibrary(const VectorFst& grammar, const std::string& text, bool underBudget) {
  SCOPED_TRACE("text \"" + text + "\"");
  VectorFst expected;
  VectorFst actual;
  const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  ASSERT_TRUE(libraryComposition(grammar, text, unlimited, expected));
  ASSERT_TRUE(engine::compose(grammar, text, unlimited, actual));
  expectSameMachine(expected, actual);
  if (underBudget && expected.NumStates() > 2) {
    const std::size_t budget = static_cast<std::size_t>(expected.NumStates()) / 2;
    VectorFst cutExpected;
    VectorFst cutActual;
    EXPECT_FALSE(libraryComposition(grammar, text, budget, cutExpected));
    EXPECT_FALSE(engine::compose(grammar, text, budget, cutActual));
    expectSameMachine(cutExpected, cutActual);
  }
  ::fst::Connect(&expected);
  engine::connect(actual);
  expectSameMachine(expected, actual);
}

TEST(EngineStages, MatchTheLibraryOnTheEmbeddedGrammars) {
  struct Language {
    const char* code;
    const Grammar& classify;
    const Grammar& verbalize;
  };
  const std::vector<Language> languages = {
      {"en", en::CLASSIFY(), en::VERBALIZE()}, {"de", de::CLASSIFY(), de::VERBALIZE()},
      {"es", es::CLASSIFY(), es::VERBALIZE()}, {"fr", fr::CLASSIFY(), fr::VERBALIZE()},
      {"hi", hi::CLASSIFY(), hi::VERBALIZE()}, {"ja", ja::CLASSIFY(), ja::VERBALIZE()},
      {"zh", zh::CLASSIFY(), zh::VERBALIZE()},
  };
  std::vector<std::string> texts = {
      "", "0", "7", "12", "305", "1,234", "-45", "3.14", "$5.50", "10:30", "Jan 5, 2020", "1st", "22nd",
      "It costs $5.50 on Jan 5, 2020.", "Hello   there, world", "9999999999999", "0123",
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 123",  // Devanagari
      "\xE7\xAC\xAC" "3\xE7\xAB\xA0", "\xE4\xBD\xA0\xE5\xA5\xBD 2024\xE5\xB9\xB4",
      "Guten Tag 21", "Bonjour 80 et 91", "Hola 1000", "\xC3\x28 \x80 bad bytes",
  };
  std::mt19937 rng(20261214);
  for (int i = 0; i < 12; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int k = 0; k < length; ++k) text.push_back(static_cast<char>(1 + rng() % 255));
    texts.push_back(text);
  }
  std::string longer;
  while (longer.size() < 300) longer += "On May 3rd 2021 we paid $1,250.75 for 12 kg at 10:30 pm. ";
  texts.push_back(longer);

  for (const Language& language : languages) {
    SCOPED_TRACE(language.code);
    for (const std::string& text : texts) {
      expectStagesMatchTheLibrary(language.classify.impl().fst, text, text.size() < 20);
      // The verbalizer reads the tokens the classifier writes.
      const auto tagged = engine::apply(language.classify, text);
      if (!tagged) continue;
      driver::TagParser parser(*tagged);
      for (const driver::Field& field : parser.fields()) {
        const auto candidates = driver::permute({field});
        for (std::size_t c = 0; c < candidates.size() && c < 3; ++c) {
          expectStagesMatchTheLibrary(language.verbalize.impl().fst, candidates[c], false);
        }
      }
    }
  }
  for (const Grammar* post : {&en::POST(), &hi::POST()}) {
    for (const char* text : {"five dollars fifty cents .", "twenty twenty , one", "a  b"}) {
      expectStagesMatchTheLibrary(post->impl().fst, text, true);
    }
  }
}

TEST(EngineStages, MatchTheLibraryOnRandomCyclicGrammars) {
  // Cycles (of epsilons too), states no path reaches, dead ends, infinite
  // and NaN final weights, several arcs with one label.
  std::mt19937 rng(1214);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    VectorFst g;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) g.AddState();
    g.SetStart(static_cast<int>(rng() % static_cast<unsigned>(n)));
    for (int i = 0; i < n; ++i) {
      const int arcs = static_cast<int>(rng() % 5);
      for (int a = 0; a < arcs; ++a) {
        const int to = static_cast<int>(rng() % static_cast<unsigned>(n));
        const int in = rng() % 3 == 0 ? 0 : 'a' + static_cast<int>(rng() % 3);
        const int out = rng() % 4 == 0 ? 0 : 'x' + static_cast<int>(rng() % 3);
        g.AddArc(i, Arc(in, out, static_cast<float>(rng() % 50) / 4.0f - 3.0f, to));
      }
      const unsigned final = rng() % 6;
      if (final == 0) g.SetFinal(i, std::numeric_limits<float>::quiet_NaN());
      if (final == 1 || final == 2) g.SetFinal(i, static_cast<float>(rng() % 20) / 4.0f);
    }
    ::fst::ArcSort(&g, ::fst::ILabelCompare<Arc>());
    const auto grammar = makeGrammar(g);
    for (int t = 0; t < 5; ++t) {
      std::string text;
      const int length = static_cast<int>(rng() % 5);
      for (int i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + rng() % 3));
      expectStagesMatchTheLibrary(grammar->impl().fst, text, true);
    }
  }
}

TEST(EngineStages, ConnectMatchesTheLibraryOnRandomMachines) {
  // Machines no composition makes: states no path reaches from the start
  // among them.
  std::mt19937 rng(121401);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    VectorFst machine;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) machine.AddState();
    machine.SetStart(static_cast<int>(rng() % static_cast<unsigned>(n)));
    for (int i = 0; i < n; ++i) {
      const int arcs = static_cast<int>(rng() % 3);
      for (int a = 0; a < arcs; ++a) {
        machine.AddArc(i, Arc(static_cast<int>(rng() % 3), static_cast<int>(rng() % 3), 1.0f,
                              static_cast<int>(rng() % static_cast<unsigned>(n))));
      }
      if (rng() % 4 == 0) machine.SetFinal(i, 0.5f);
    }
    VectorFst copy = machine;
    ::fst::Connect(&machine);
    engine::connect(copy);
    expectSameMachine(machine, copy);
  }
  // Without a start state, Connect keeps every state.
  VectorFst noStart;
  noStart.AddState();
  noStart.AddState();
  noStart.AddArc(0, Arc('a', 'a', 0.0f, 1));
  VectorFst copy = noStart;
  ::fst::Connect(&noStart);
  engine::connect(copy);
  expectSameMachine(noStart, copy);
}

}  // namespace
}  // namespace textnorm::fst
