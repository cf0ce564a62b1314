#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_text_chunker.h"

namespace kestrelvox {
namespace {

using Chunks = std::vector<std::string>;

std::string words(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += " ";
    text += (i < 10 ? "word0" : "word") + std::to_string(i);
  }
  return text;
}

TEST(Supertonic3TextChunkerTest, Cases) {
  // Three sentences of 30 characters each.
  const std::string s1 = "The first sentence is here ok.";
  const std::string s2 = "And the second one is here ok.";
  const std::string s3 = "Finally the third is here too.";
  const std::string longWord(100, 'x');
  const std::string commaSentence =
      "alpha beta gamma delta epsilon, zeta eta theta iota kappa lambda, mu nu xi omicron pi rho.";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const struct {
    const char* name;
    std::string text;
    int maxLen;
    Chunks expected;
  } cases[] = {
      {"blank", " \n\t \n ", 70, {}},
      {"empty", "", 70, {}},
      {"fits", "Hello there.", 70, {"Hello there."}},
      {"trimmed", "  Hello there.\n", 70, {"Hello there."}},
      {"paragraphs", "First one.\n\nSecond one.", 70, {"First one.", "Second one."}},
      {"paragraphs with a line of spaces", "First one.\n   \nSecond one.", 70, {"First one.", "Second one."}},
      {"kept line break", "Line one\nline two.", 70, {"Line one\nline two."}},
      {"sentences", s1 + " " + s2 + " " + s3, 70, {s1 + " " + s2, s3}},
      {"abbreviation", "Hi. See Dr. Brown today now.", 15, {"Hi.", "See Dr. Brown", "today now."}},
      {"lower-case abbreviation", "Hi. See dr. Brown today now.", 15, {"Hi. See dr.", "Brown today", "now."}},
      {"mark without space", "Why?Because. Then more words here.", 25, {"Why?Because.", "Then more words here."}},
      {"commas", commaSentence, 70,
       {"alpha beta gamma delta epsilon, zeta eta theta iota kappa lambda", "mu nu xi omicron pi rho."}},
      {"words", words(11), 70, {words(10), "word11"}},
      {"long word", "Short. " + longWord + " end.", 20, {"Short.", longWord, "end."}},
      {"cluster counted once", "Hi " + family + " ok.", 8, {"Hi " + family + " ok."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected);
  }
  EXPECT_EQ(graphemeCount(s1 + " " + s2), 61u);
}

TEST(Supertonic3TextChunkerTest, ChunksStayWithinTheLimit) {
  const std::string text =
      "Supertonic speaks many languages, and it does so quickly. Long sentences, with many commas, clauses and "
      "asides, are cut at their commas first, then at their words when a part is still too long for the model "
      "to read in one go. Short ones stay whole.\n\nA second paragraph never joins the first one, even when "
      "both would fit. " + std::string(60, 'y') + " and a final, short sentence.";
  for (const int limit : {57, 70}) {
    SCOPED_TRACE(limit);
    const Chunks chunks = Supertonic3TextChunker::chunk(text, limit);
    ASSERT_GT(chunks.size(), 3u);
    for (const std::string& chunk : chunks) {
      EXPECT_FALSE(chunk.empty());
      const bool singleWord = chunk.find(' ') == std::string::npos;
      if (!singleWord) {
        EXPECT_LE(graphemeCount(chunk), static_cast<std::size_t>(limit)) << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace kestrelvox
