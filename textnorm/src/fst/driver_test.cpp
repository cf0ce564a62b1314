#include "textnorm/src/fst/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fst/arcsort.h>

#include "textnorm/src/fst/fst_grammar.h"

namespace textnorm::fst::driver {
namespace {

// A grammar that maps each input of `pairs` to its output and reads nothing
// else.
std::unique_ptr<Grammar> pairsGrammar(const std::vector<std::pair<std::string, std::string>>& pairs) {
  VectorFst g;
  const auto start = g.AddState();
  g.SetStart(start);
  for (const auto& [in, out] : pairs) {
    auto s = start;
    const std::size_t n = std::max<std::size_t>(1, std::max(in.size(), out.size()));
    for (std::size_t i = 0; i < n; ++i) {
      const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
      const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
      const auto next = g.AddState();
      g.AddArc(s, Arc(il, ol, 0, next));
      s = next;
    }
    g.SetFinal(s, 0);
  }
  ::fst::ArcSort(&g, ::fst::ILabelCompare<Arc>());
  return makeGrammar(std::move(g));
}

std::string nameToken(const std::string& value) { return " tokens { name: \"" + value + "\"  } "; }

Field text(const std::string& name, const std::string& value) { return {name, {Val::Kind::Text, value, {}}}; }
Field nested(const std::string& name, FieldList fields) { return {name, {Val::Kind::Fields, {}, std::move(fields)}}; }
Field flag() { return {"preserve_order", {Val::Kind::Flag, {}, {}}}; }

std::string describe(const FieldList& list) {
  std::string out;
  for (const Field& f : list) {
    out += f.name;
    if (f.val.kind == Val::Kind::Text) out += "=\"" + f.val.text + "\"";
    if (f.val.kind == Val::Kind::Flag) out += "!";
    if (f.val.kind == Val::Kind::Fields) out += "{" + describe(f.val.fields) + "}";
    out += ";";
  }
  return out;
}

TEST(TagParser, ReadsTheTaggedSyntax) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tokens { name: \"It\" } tokens { cardinal { integer: \"five\" } }",
       "tokens{name=\"It\";};tokens{cardinal{integer=\"five\";};};"},
      {"tokens { name: \"5\"x\" }", "tokens{name=\"5\"x\";};"},          // a quote before a letter
      {"tokens { name: \"abc", "tokens{name=\"abc\";};"},                 // no closing quote
      {"t { preserve_order: true a: \"1\" }", "t{preserve_order!;a=\"1\";};"},
      {"t { preserve_order true a: \"1\" }", "t{preserve_order!;a=\"1\";};"},
      {"tokens { money x }", "tokens{money{x{};};};"},                    // no value: a nested list
      {"tokens\u3000{\u00A0name:\u2003\"a\" \u2028\n}", "tokens{name=\"a\";};"},  // Unicode white space
      {"tokens { name: \"a\" } } tokens { name: \"b\" }", "tokens{name=\"a\";};"},
      {"", ""},
  };
  for (const auto& [tagged, expected] : cases) {
    EXPECT_EQ(describe(TagParser(tagged).fields()), expected) << tagged;
  }
}

TEST(TagParser, DeepNestingStopsAtTheDepthLimit) {
  std::string braces;
  std::string words;
  for (int i = 0; i < 200000; ++i) {
    braces += "a { ";
    words += "w ";
  }
  for (const std::string& tagged : {braces, words}) {
    const FieldList fields = TagParser(tagged).fields();
    ASSERT_FALSE(fields.empty());
    int depth = 0;
    for (const FieldList* list = &fields; !list->empty(); list = &list->front().val.fields) ++depth;
    EXPECT_LE(depth, TagParser::kMaxDepth);
  }
}

TEST(Serialization, CardinalTokenIsFortyFourCharacters) {
  const FieldList token = {nested("tokens", {nested("cardinal", {text("integer", "five")})})};
  const std::vector<std::string> candidates = permute(token);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], " tokens {  cardinal { integer: \"five\"  }  } ");
  EXPECT_EQ(candidates[0].size(), 44u);
}

TEST(Serialization, OrderingsAndPreservedOrder) {
  std::vector<std::string> orders;
  for (const FieldList& p : perms({text("a", "1"), text("b", "2"), text("c", "3")})) {
    std::string names;
    for (const Field& f : p) names += f.name;
    orders.push_back(names);
  }
  EXPECT_EQ(orders, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));

  // The top level keeps its order; the nested list below it is permuted.
  const FieldList list = {nested("x", {text("p", "1"), text("q", "2")}), flag(), text("y", "3")};
  EXPECT_EQ(permute(list), (std::vector<std::string>{
                               " x { p: \"1\" q: \"2\"  } preserve_order: true y: \"3\" ",
                               " x { q: \"2\" p: \"1\"  } preserve_order: true y: \"3\" ",
                           }));
  // Without the flag, each ordering of the top level takes every nested one.
  const FieldList free = {nested("x", {text("p", "1"), text("q", "2")}), text("y", "3")};
  EXPECT_EQ(permute(free), (std::vector<std::string>{
                               " x { p: \"1\" q: \"2\"  } y: \"3\" ",
                               " x { q: \"2\" p: \"1\"  } y: \"3\" ",
                               "y: \"3\"  x { p: \"1\" q: \"2\"  } ",
                               "y: \"3\"  x { q: \"2\" p: \"1\"  } ",
                           }));
}

TEST(PostProcessPunct, AlignsSpacingWithTheInput) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a .", "a.", "a ."},                        // the input's space before the mark comes back
      {"say ``hi``", "say \" hi \"", "say \"hi\""},  // `` matched as a double quote
      {"x, y", "x , y", "x, y"},
      {"no marks", "no  marks", "no marks"},       // not trimmed, spaces collapsed
      {"a.b.", "a . b .", "a.b."},
  };
  for (const auto& [input, normalized, expected] : cases) {
    EXPECT_EQ(post_process_punct(input, normalized), expected) << input << " / " << normalized;
  }
}

TEST(Driver, ClassifyRejectionReturnsTheTextByteForByte) {
  const auto c = pairsGrammar({{"x", "tokens { name: \"x\" }"}});
  const auto v = pairsGrammar({});
  EXPECT_EQ(normalize(*c, *v, nullptr, "  a   b ", " "), "  a   b ");
}

TEST(Driver, TriesOrderingsUntilOneIsAccepted) {
  const auto c = pairsGrammar({{"t", "tokens { x: \"1\" y: \"2\" z: \"3\" }"}});
  // Accepts only the third ordering (y x z).
  const auto third = pairsGrammar({{" tokens { y: \"2\" x: \"1\" z: \"3\"  } ", "third"}});
  EXPECT_EQ(normalize(*c, *third, nullptr, "t", " "), "third");
  const auto both = pairsGrammar({{" tokens { y: \"2\" x: \"1\" z: \"3\"  } ", "third"},
                                  {" tokens { x: \"1\" y: \"2\" z: \"3\"  } ", "first"}});
  EXPECT_EQ(normalize(*c, *both, nullptr, "t", " "), "first");
}

TEST(Driver, JoinsSpacesAndPostProcesses) {
  const auto c = pairsGrammar({{"ab", "tokens { name: \"a\" } tokens { name: \"b\" }"},
                               {"ad", "tokens { name: \"a\" } tokens { name: \"d\" }"},
                               {"ws", "tokens { name: \"w\" } tokens { name: \"s\" }"}});
  const auto v = pairsGrammar({{nameToken("a"), "A"},
                               {nameToken("b"), "B"},
                               {nameToken("d"), "."},
                               {nameToken("w"), "\u00A0x  \t"},
                               {nameToken("s"), "y\u3000"}});
  const auto post = pairsGrammar({{"A B", "A-B"}, {"A .", "A  ."}});
  const auto rejecting = pairsGrammar({});
  struct Case {
    const char* text;
    const char* separator;
    const Grammar* post;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ab", " ", nullptr, "A B"},
      {"ab", "", nullptr, "AB"},
      {"ab", " ", post.get(), "A-B"},
      {"ab", " ", rejecting.get(), "A B"},
      {"ws", " ", nullptr, "x \t y"},  // only ASCII space runs collapse; Unicode white space trimmed
      {"ad", " ", nullptr, "A."},      // the space before the mark goes
      {"ad", " ", post.get(), "A ."},  // two spaces before a mark keep one
  };
  for (const Case& k : cases) {
    EXPECT_EQ(normalize(*c, *v, k.post, k.text, k.separator), k.expected) << k.text;
  }
}

TEST(Driver, UnverbalizedTokenKeepsTheWholeText) {
  const auto c = pairsGrammar({{"a  b", "tokens { name: \"a\" } tokens { name: \"b\" }"}});
  const auto v = pairsGrammar({{nameToken("a"), "A"}});
  EXPECT_EQ(normalize(*c, *v, nullptr, "a  b", " "), "a  b");
}

// A token of eight fields has 8! = 40320 orderings; the driver tries the
// first kMaxCandidates of them and no more, so a verbalizer that reads only
// the last ordering tried gives words and one that reads only the next one
// leaves the text as it was.
TEST(Driver, CandidatesPerTokenAreCapped) {
  std::string fields;
  for (char f = 'a'; f <= 'h'; ++f) fields += std::string(1, f) + ": \"1\" ";
  const auto c = pairsGrammar({{"t", "tokens { " + fields + "}"}});
  std::vector<std::string> candidates;
  forEachCandidate(TagParser("tokens { " + fields + "}").fields(), [&](const std::string& candidate) {
    candidates.push_back(candidate);
    return true;
  });
  ASSERT_EQ(candidates.size(), 40320u);
  EXPECT_EQ(normalize(*c, *pairsGrammar({{candidates[kMaxCandidates - 1], "read"}}), nullptr, "t", " "), "read");
  EXPECT_EQ(normalize(*c, *pairsGrammar({{candidates[kMaxCandidates], "read"}}), nullptr, "t", " "), "t");
}

}  // namespace
}  // namespace textnorm::fst::driver
