#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"
#include "platform/sys/files.h"

namespace kestrelvox {
namespace {

using Chunk = PocketTtsSynthesizer::TextChunk;
using Normalized = PocketTtsSynthesizer::NormalizedText;
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;
constexpr auto german = PocketTtsLanguage::german;

// A vocabulary of single characters only, so a text costs one token per
// character plus the leading word-boundary marker: budgets can be worked
// out by hand.
const SentencePieceTokenizer& characterTokenizer() {
  static const SentencePieceTokenizer tokenizer = [] {
    std::string characters = "\xE2\x96\x81";
    std::vector<std::string> pieces{characters};
    for (char c : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?'\""))
      pieces.emplace_back(1, c);
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about
    // concatenations here.
    std::string bytes;
    for (const std::string& piece : pieces) {
      std::string message;
      message += '\x0A';
      message += static_cast<char>(piece.size());
      message += piece;
      message += '\x15';
      const float score = -1;
      char raw[4];
      std::memcpy(raw, &score, 4);
      message.append(raw, 4);
      bytes += '\x0A';
      bytes += static_cast<char>(message.size());
      bytes += message;
    }
    return SentencePieceTokenizer(bytes);
  }();
  return tokenizer;
}

TEST(PocketTtsTextChunking, Sentences) {
  const std::tuple<const char*, PocketTtsLanguage, std::vector<std::string>> cases[] = {
      {"Dr. Smith arrived. He left.", english, {"Dr. Smith arrived.", "He left."}},
      {"Mme. Dupont arrive. Il part.", french, {"Mme. Dupont arrive.", "Il part."}},
      {"Mme. Dupont arrive.", english, {"Mme.", "Dupont arrive."}},
      {"J. Smith came.", english, {"J. Smith came."}},
      {"Pi is 3.14 today.", english, {"Pi is 3.14 today."}},
      {"It costs 3. Then more.", english, {"It costs 3.", "Then more."}},
      {"Really?!", english, {"Really?", "!"}},
      {"Wait... now", english, {"Wait.", ".", ".", "now"}},
      {"One\ntwo; three\u2026 four", english, {"One\ntwo; three\u2026 four"}},
      {"  ", english, {}},
  };
  for (const auto& [text, language, sentences] : cases)
    EXPECT_EQ(PocketTtsSynthesizer::splitSentences(text, language), sentences) << text;
}

TEST(PocketTtsTextChunking, ClausesAndWords) {
  const std::pair<const char*, std::vector<std::string>> clauses[] = {
      {"1,000 apples", {"1,000 apples"}},
      {"a,b", {"a,", "b"}},
      {"at 10:30 sharp", {"at 10:", "30 sharp"}},
      {"x; y: z,", {"x;", "y:", "z,"}},
  };
  for (const auto& [text, expected] : clauses)
    EXPECT_EQ(PocketTtsSynthesizer::splitAtClauseBoundaries(text), expected) << text;

  const SentencePieceTokenizer& tokenizer = characterTokenizer();
  const std::tuple<const char*, int, std::vector<std::string>> words[] = {
      // "aa bb cc" costs 9 tokens: a lone "dd" takes "cc" with it.
      {"aa bb cc dd", 9, {"aa bb", "cc dd"}},
      {"aa bb cc dd", 6, {"aa bb", "cc dd"}},
      {"aa bb cc dd ee", 9, {"aa bb cc", "dd ee"}},
      {"abcdefghij", 3, {"abcdefghij"}},  // one word is never cut
      {"aa  bb", 20, {"aa bb"}},
  };
  for (const auto& [text, budget, expected] : words)
    EXPECT_EQ(PocketTtsSynthesizer::splitAtWordBoundaries(text, tokenizer, budget), expected) << text << " " << budget;

  // Clauses pack up to the budget; one too long for it goes word by word.
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("aa, bb, cc dd ee ff, gg", tokenizer, 9),
            (std::vector<std::string>{"aa, bb,", "cc dd", "ee ff,", "gg"}));
}

TEST(PocketTtsTextChunking, Chunks) {
  const SentencePieceTokenizer& tokenizer = characterTokenizer();
  const std::tuple<const char*, int, PocketTtsLanguage, std::vector<Chunk>> cases[] = {
      {"", 50, english, {{"", false}}},
      {" \n\t ", 50, english, {{"", false}}},
      {"Aa. Bb. Cc. Dd.", 50, english, {{"Aa. Bb. Cc. Dd.", false}}},
      // Whole sentences pack up to the budget ("Aa. Bb." costs 8).
      {"Aa. Bb. Cc.", 8, english, {{"Aa. Bb.", false}, {"Cc.", false}}},
      {"abcdefghijkl", 5, english, {{"abcdefghijkl", false}}},
      // A cut sentence: its first part, then continuations; the short
      // sentence after it never joins them.
      {"aaa bbb ccc ddd. Ee.", 10, english, {{"aaa bbb", false}, {"ccc ddd.", true}, {"Ee.", false}}},
      // The first part of a cut sentence may join the sentences before it.
      {"Hi. aaa bbb ccc ddd.", 12, english, {{"Hi. aaa bbb", false}, {"ccc ddd.", true}}},
      {"\u201CHi\u201D \u2018you\u2019", 50, english, {{"\"Hi\" 'you'", false}}},
      {"\u00ABOui\u00BB\u00A0non", 50, french, {{"\"Oui\" non", false}}},
      {"\u00ABJa\u00BB\u00A0nein", 50, german, {{"\u00ABJa\u00BB\u00A0nein", false}}},
  };
  for (const auto& [text, budget, language, chunks] : cases)
    EXPECT_EQ(PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer, budget, language), chunks) << text;
}

TEST(PocketTtsTextChunking, ChunksKeepEveryCharacterAndFitTheBudget) {
  const SentencePieceTokenizer tokenizer(platform::sys::readFile(KV_POCKET_TTS_TOKENIZER_MODEL));
  const std::string text = platform::sys::readFile(KV_POCKET_TTS_CORPUS);
  for (int budget : {8, 20, 50, 200}) {
    const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer, budget, english);
    std::string rebuilt;
    for (const Chunk& chunk : chunks) {
      const std::size_t words = std::count(chunk.text.begin(), chunk.text.end(), ' ') + 1;
      // Over the budget only a single word, or a last part the orphan rule
      // grew by one word.
      if (tokenizer.encode(chunk.text).size() > static_cast<std::size_t>(budget)) {
        EXPECT_LE(words, 2u) << budget << ": " << chunk.text;
      }
      rebuilt += chunk.text + " ";
    }
    // Every character in its place: cuts only add or drop white space.
    auto characters = [](const std::string& source) {
      std::string kept;
      for (char c : source)
        if (c != ' ' && c != '\n') kept += c;
      return kept;
    };
    EXPECT_EQ(characters(rebuilt), characters(text)) << budget;
  }
}

TEST(PocketTtsTextChunking, Normalization) {
  const std::tuple<const char*, bool, PocketTtsLanguage, Normalized> cases[] = {
      {"", false, english, {"        ", 3}},
      {" \n ", false, english, {"        ", 3}},
      {"hello, world,", false, english, {"        Hello, world.", 3}},
      {"hello, world,", true, english, {"hello, world,", 1}},
      {"one two three four", false, english, {"        One two three four.", 3}},
      {"one two three four five", false, english, {"One two three four five.", 1}},
      {"Is it four words?", false, english, {"        Is it four words?", 3}},
      {"a  b\n\tc d e", true, english, {"a b c d e", 1}},
      {"\u201CQuoted\u201D text:;", false, english, {"        \"Quoted\" text.", 3}},
      {"\u00E9clair au caf\u00E9 et", false, english, {"        \u00C9clair au caf\u00E9 et.", 3}},
      {"\u00ABOui\u00BB,", false, french, {"        \"Oui\".", 3}},
      {"\u00ABJa\u00BB,", false, german, {"        \u00ABJa\u00BB.", 3}},
      {"ends here!", false, english, {"        Ends here!", 3}},
  };
  for (const auto& [text, mid, language, expected] : cases)
    EXPECT_EQ(PocketTtsSynthesizer::normalizeText(text, mid, language), expected) << text;
}

}  // namespace
}  // namespace kestrelvox
