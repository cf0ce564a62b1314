#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/rescorer/vocabulary_rescorer.h"

namespace kestrelvox {
namespace {

using R = VocabularyRescorer;
using Ranges = std::vector<std::optional<R::Range>>;

TEST(BaseWordAlignment, RangesOnlyWhereTheWordsFitInExactlyOneWay) {
  const std::optional<R::Range> none;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
    Ranges expected;
  };
  const Case cases[] = {
      {"punctuation stripped", "Hello, world.", {"Hello,", "world."}, {R::Range{0, 5}, R::Range{7, 12}}},
      {"case-sensitive", "Hello world", {"hello", "world"}, {none, none}},
      {"quotes around a word", "\u201CHello,\u201D she said", {"\u201CHello,\u201D", "she", "said"},
       {R::Range{3, 8}, R::Range{13, 16}, R::Range{17, 21}}},
      {"letters left over", "the cat and the cat", {"the", "cat"}, {none, none}},
      {"two alignments", "- -", {"-"}, {none}},
      {"parenthesis", "(see)", {"(see)"}, {none}},
      {"question mark", "what?", {"what?"}, {none}},
      {"abbreviation", "e.g.", {"e.g."}, {R::Range{0, 3}}},
      {"currency", "$5", {"$5"}, {R::Range{0, 2}}},
      {"number sign", "#tag", {"#tag"}, {R::Range{0, 4}}},
      {"ellipsis only", "...", {"..."}, {none}},
      {"empty transcript", "", {"word"}, {none}},
      {"empty word", "a b", {"a", ""}, {none, none}},
      {"no words", "a b", {}, {}},
      {"overlapping occurrences", "aaa aa", {"aa", "aa"}, {none, none}},
      {"marks after a symbol", "x +\u0301 y", {"x", "+\u0301", "y"}, {R::Range{0, 1}, R::Range{2, 5}, R::Range{6, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected) << c.name;
}

TEST(BaseWordAlignment, ManyDeadEndsStayCheap) {
  // Every placement of 40 dashes among 200 fails on the final letter; the
  // search must not try them all.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "- ";
  text += "x";
  const std::vector<std::string> words(40, "-");
  EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(text, words), Ranges(40));
}

TEST(BaseWordAlignment, LongTranscriptOnASmallStack) {
  constexpr std::size_t kWords = 200'000;
  std::string text;
  for (std::size_t i = 0; i < kWords; ++i) text += i == 0 ? "w" : " w";
  const std::vector<std::string> words(kWords, "w");
  Ranges ranges;
  // A thread with a 256 KB stack: one frame per word would overflow it.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  struct Job {
    const std::string* text;
    const std::vector<std::string>* words;
    Ranges* ranges;
  } job{&text, &words, &ranges};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  auto* j = static_cast<Job*>(argument);
                  *j->ranges = R::alignBaseWordsToUTF8Ranges(*j->text, *j->words);
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(ranges.size(), kWords);
  EXPECT_EQ(ranges.front(), (R::Range{0, 1}));
  EXPECT_EQ(ranges.back(), (R::Range{static_cast<int>(2 * kWords - 2), static_cast<int>(2 * kWords - 1)}));
}

TEST(BaseWordAlignment, SubstringByUtf8Offsets) {
  EXPECT_EQ(R::substring("Hello world", {0, 5}), "Hello");
  EXPECT_EQ(R::substring("\xC3\xA9t\xC3\xA9", {1, 2}), std::nullopt);
  EXPECT_EQ(R::substring("Hello world", {3, 2}), std::nullopt);
  EXPECT_EQ(R::substring("Hello world", {0, 99}), std::nullopt);
  EXPECT_EQ(R::substring("Hello world", {-1, 2}), std::nullopt);
  EXPECT_EQ(R::substring("Hello world", {11, 11}), "");
  // Inside a cluster of a letter and its combining accent.
  EXPECT_EQ(R::substring("e\xCC\x81x", {0, 1}), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
