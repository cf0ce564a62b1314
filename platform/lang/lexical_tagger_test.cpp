#include "platform/lang/lexical_tagger.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace platform::lang {
namespace {

using LC = LexicalClass;

// A licence line, then lemma pos synset_cnt p_cnt [ptr...] sense_cnt
// tagsense_cnt offsets.
TEST(LexicalTagger, WordNetIndexMostTaggedSensesAndTies) {
  test_support::TemporaryDirectory folder;
  test_support::writeTextFile(folder / "index.noun",
                              "  1 This software and database is being provided\n"
                              "dash n 2 1 @ 2 3 1 2\n"
                              "run n 2 1 @ 2 1 1 2\n"
                              "tie n 1 0 1 2 1\n"
                              "short_story n 1 0 1 1 1\n");
  test_support::writeTextFile(folder / "index.verb", "dash v 1 1 @ 1 1 1\nrun v 3 2 @ ~ 3 9 1 2 3\ntie v 1 0 1 2 1\n");
  test_support::writeTextFile(folder / "index.adj", "quick a 1 0 1 0 1\n");
  // No index.adv: its words are unknown, nothing fails.
  const auto tagger = wordNetLexicalTagger(folder.path());

  const struct {
    std::string text;
    std::size_t position;
    std::optional<LC> expected;
  } cases[] = {
      {"a dash of salt", 2, LC::noun},       // noun 3 tagged senses, verb 1
      {"they run home", 5, LC::verb},        // verb 9, noun 1
      {"Tie it", 0, LC::noun},               // a tie goes to the noun; case does not matter
      {"quick.", 0, LC::adjective},          // the word stops at the point
      {"a quick", 1, std::nullopt},          // no word starts at a blank
      {"short story", 0, std::nullopt},      // multi-word entries are not words
      {"dashes", 0, std::nullopt},           // no base forms
      {"x", 5, std::nullopt},                // beyond the text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagger->lexicalClass(c.text, c.position), c.expected) << c.text << " @" << c.position;
  }
}

TEST(LexicalTagger, SystemTaggerReadsTheInstalledWordNet) {
  const auto tagger = systemLexicalTagger();
  const std::string text = "we waited a period of time";
  EXPECT_EQ(tagger->lexicalClass(text, text.find("period")), LC::noun);
  EXPECT_EQ(tagger->lexicalClass(text, text.find("waited")), std::nullopt) << "inflected forms are not in the index";
  EXPECT_EQ(tagger->lexicalClass("quickly", 0), LC::adverb);
  EXPECT_EQ(tagger->lexicalClass("xqzv", 0), std::nullopt);
}

}  // namespace
}  // namespace platform::lang
