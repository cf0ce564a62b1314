#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrelvox/tts/neu_tts/neu_tts_constants.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/thrown.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

namespace kestrelvox {
namespace {

using Ids = std::vector<std::int32_t>;
using Json = nlohmann::json;
using NeuTtsPrompt::PromptError;
using NeuTtsPrompt::SpeakerReference;
using test_support::thrown;
using test_support::neu_tts::SyntheticNeuTts;

Ids concat(std::initializer_list<Ids> parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(NeuTtsConstantsTest, EmotionsAndDescriptions) {
  EXPECT_EQ(std::vector<std::string_view>(NeuTtsConstants::emotions.begin(), NeuTtsConstants::emotions.end()),
            (std::vector<std::string_view>{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"}));
  EXPECT_EQ(NeuTtsConstants::emotions[4], NeuTtsConstants::defaultEmotion);
  EXPECT_EQ(NeuTtsConstants::layerCacheSize, 1048576);
  const struct {
    PromptError error;
    const char* description;
  } cases[] = {
      {PromptError::unknownSpeaker("zed", {"anna", "bruno"}), "Unknown speaker 'zed'. Available: anna, bruno"},
      {PromptError::unknownEmotion("Happy"),
       "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised"},
      {PromptError::missingSpecialToken("<|speech_0|>"), "Special token <|speech_0|> missing from tokenizer vocabulary"},
      {PromptError::promptTooLong(800, 768), "Prompt is 800 tokens; prefill window is 768. Use shorter text."},
      {PromptError::speechTokenOutOfRange(65535, 2147549182),
       "Speech code 65535 gives token id 2147549182, outside the vocabulary"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.description);
  EXPECT_EQ(std::string(NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson("x").what()),
            "Malformed tokenizer.json: x");
}

class NeuTtsPromptTest : public ::testing::Test {
 protected:
  // A tokenizer read from the fixture's file with `edit` applied.
  std::unique_ptr<NeuTtsBpeTokenizer> edited(const std::function<void(Json&)>& edit) {
    Json json = platform::sys::parseJson(platform::sys::readFile(SyntheticNeuTts::tokenizerFile()));
    edit(json);
    const auto file = folder.path() / ("tokenizer" + std::to_string(++written) + ".json");
    test_support::writeTextFile(file, platform::sys::dumpJson(json));
    return std::make_unique<NeuTtsBpeTokenizer>(file);
  }

  NeuTtsBpeTokenizer tokenizer{SyntheticNeuTts::tokenizerFile()};
  const SpeakerReference reference{{1, 2}, "hello"};
  test_support::TemporaryDirectory folder;
  int written = 0;
};

TEST_F(NeuTtsPromptTest, BuildsTheTextAndReferenceIds) {
  using NeuTtsPrompt::buildIds;
  // Neutral: one encoding with a space between, so the new text's first
  // word carries it.
  EXPECT_EQ(buildIds(tokenizer, "world", reference, "neutral"),
            concat({{300}, tokenizer.encode("hello world"), {301, 302, 311, 312}}));
  EXPECT_EQ(tokenizer.encode("hello world"), (Ids{258, 111, 261, 108, 100}));
  // Another emotion: its tag between two encodings, no space added.
  EXPECT_EQ(buildIds(tokenizer, "world", reference, "happy"),
            (Ids{300, 258, 111, 307, 119, 260, 108, 100, 301, 302, 311, 312}));
  EXPECT_EQ(buildIds(tokenizer, "world", {{}, "hello"}, "sad").back(), 302);
  // Curly quotes become straight ones, compatibility forms plain ones, in
  // both texts.
  EXPECT_EQ(buildIds(tokenizer, "\u201Cb\u201D \uFF21\uFB01", {{}, "\u2018a\u2019"}, "neutral"),
            buildIds(tokenizer, "\"b\" Afi", {{}, "'a'"}, "neutral"));

  for (const char* emotion : {"Happy", "HAPPY", "calm", ""}) {
    const auto error = thrown<PromptError>([&] { buildIds(tokenizer, "x", reference, emotion); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PromptError::Kind::unknownEmotion);
    EXPECT_EQ(error->name(), emotion);
  }

  // Four frame and text ids, then the codes: 764 codes fill the window.
  const SpeakerReference filling{Ids(764, 7), ""};
  EXPECT_EQ(buildIds(tokenizer, "", filling, "neutral").size(), 768u);
  const SpeakerReference over{Ids(765, 7), ""};
  const auto tooLong = thrown<PromptError>([&] { buildIds(tokenizer, "", over, "neutral"); });
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->kind(), PromptError::Kind::promptTooLong);
  EXPECT_EQ(tooLong->length(), 769);
  EXPECT_EQ(tooLong->limit(), 768);
}

// A prompt whose reference holds `codes` is built, or refused for the last
// code's speech token `refusedId`.
void expectSpeechTokens(const NeuTtsBpeTokenizer& tokenizer, const Ids& codes,
                        std::optional<std::int64_t> refusedId) {
  const auto build = [&] { NeuTtsPrompt::buildIds(tokenizer, "x", {codes, "hi"}, "neutral"); };
  if (!refusedId) {
    EXPECT_NO_THROW(build()) << codes.back();
    return;
  }
  const auto error = thrown<PromptError>(build);
  ASSERT_TRUE(error) << codes.back();
  EXPECT_EQ(error->kind(), PromptError::Kind::speechTokenOutOfRange);
  EXPECT_EQ(error->length(), codes.back());
  EXPECT_EQ(error->limit(), *refusedId);
  EXPECT_EQ(std::string(error->what()), "Speech code " + std::to_string(codes.back()) + " gives token id " +
                                            std::to_string(*refusedId) + ", outside the vocabulary");
}

// The speech token of a code is the id of "<|speech_0|>" plus the code, in
// 64 bits: a sum past the largest 32-bit id is refused, not wrapped around to
// the token at the bottom of the range, and so is a code outside the
// codebook, whose sum names some other token.
TEST_F(NeuTtsPromptTest, SpeechIdsPast32BitsAreRefusedNotWrapped) {
  constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  // The speech tokens of codes 0 ... 10 end at the top; code 11 would wrap
  // around to the token at the bottom.
  const auto high = edited([&](Json& json) {
    Json tokens = Json::array();
    for (const Json& token : json["added_tokens"]) {
      if (!token["content"].get<std::string>().starts_with("<|speech_")) tokens.push_back(token);
    }
    for (int code = 0; code <= 10; ++code) {
      tokens.push_back({{"id", top - 10 + code}, {"content", "<|speech_" + std::to_string(code) + "|>"}});
    }
    tokens.push_back({{"id", bottom}, {"content", "<|bottom|>"}});
    json["added_tokens"] = tokens;
  });
  ASSERT_EQ(high->tokenId("<|speech_0|>"), top - 10);
  ASSERT_TRUE(high->holdsId(bottom));

  const struct {
    Ids codes;
    std::optional<std::int64_t> refusedId;  // of the last code
  } cases[] = {
      {{0, 10}, std::nullopt},
      {{0, 11}, std::int64_t{top} + 1},
      {{65535}, std::int64_t{top} - 10 + 65535},
      {{65536}, std::int64_t{top} - 10 + 65536},
      {{-1}, std::int64_t{top} - 11},
      {{-(top - 10) - 1}, std::int64_t{-1}},
  };
  for (const auto& c : cases) expectSpeechTokens(*high, c.codes, c.refusedId);
  const Ids ids = NeuTtsPrompt::buildIds(*high, "x", {{0, 10}, "hi"}, "neutral");
  EXPECT_EQ(Ids(ids.end() - 2, ids.end()), (Ids{top - 10, top}));
}

// A code inside the codebook whose id the tokenizer holds no token of, past
// its last speech token or in a gap between them, is refused: the model
// would read an id that stands for no token.
TEST_F(NeuTtsPromptTest, SpeechIdsTheVocabularyDoesNotHoldAreRefused) {
  // The fixture holds the speech tokens of codes 0 ... 255; this copy lacks
  // the one of code 5.
  const auto gap = edited([](Json& json) {
    Json tokens = Json::array();
    for (const Json& token : json["added_tokens"]) {
      if (token["content"] != "<|speech_5|>") tokens.push_back(token);
    }
    json["added_tokens"] = tokens;
  });
  const struct {
    const NeuTtsBpeTokenizer& tokenizer;
    Ids codes;
    std::optional<std::int64_t> refusedId;  // of the last code
  } cases[] = {
      {tokenizer, {0, 255}, std::nullopt},
      {tokenizer, {1, 256}, 310 + 256},
      {tokenizer, {65535}, 310 + 65535},
      {*gap, {4, 6}, std::nullopt},
      {*gap, {4, 5}, 315},
  };
  for (const auto& c : cases) expectSpeechTokens(c.tokenizer, c.codes, c.refusedId);
}

TEST_F(NeuTtsPromptTest, ExtractsCodes) {
  EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {310 + 65535, 310 + 65536, 300, 5, 310, 303, 312}),
            (Ids{65535, 0, 2}));
  EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {}), Ids{});
}

TEST_F(NeuTtsPromptTest, MissingSpecialTokens) {
  const auto without = [&](std::initializer_list<const char*> contents) {
    return edited([&](Json& json) {
      Json kept = Json::array();
      for (const Json& token : json["added_tokens"]) {
        if (std::find(contents.begin(), contents.end(), token["content"].get<std::string>()) == contents.end()) {
          kept.push_back(token);
        }
      }
      json["added_tokens"] = kept;
    });
  };
  const auto missing = [&](const NeuTtsBpeTokenizer& t, std::string_view emotion) {
    const auto error = thrown<PromptError>([&] { NeuTtsPrompt::buildIds(t, "x", reference, emotion); });
    return error && error->kind() == PromptError::Kind::missingSpecialToken ? error->name() : std::string("none");
  };

  const auto noTags = without({"<|HAPPY|>", "<|SAD|>"});
  EXPECT_EQ(missing(*noTags, "happy"), "<|HAPPY|>");
  EXPECT_EQ(NeuTtsPrompt::buildIds(*noTags, "x", reference, "neutral").size(), 9u);

  // The order of the checks: tag, speech token, frame markers.
  const auto noTagNoSpeech = without({"<|HAPPY|>", "<|speech_0|>", "<|TEXT_PROMPT_START|>"});
  EXPECT_EQ(missing(*noTagNoSpeech, "happy"), "<|HAPPY|>");
  EXPECT_EQ(missing(*noTagNoSpeech, "neutral"), "<|speech_0|>");
  const auto error = thrown<PromptError>([&] { NeuTtsPrompt::extractCodes(*noTagNoSpeech, {310}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->name(), "<|speech_0|>");
  EXPECT_EQ(missing(*without({"<|TEXT_PROMPT_END|>", "<|SPEECH_GENERATION_START|>"}), "neutral"),
            "<|TEXT_PROMPT_END|>");
  EXPECT_EQ(missing(*without({"<|SPEECH_GENERATION_START|>"}), "neutral"), "<|SPEECH_GENERATION_START|>");
}

TEST(NeuTtsSpeakerReferenceTest, DecodesOnlyCodesInTheCodebook) {
  const SpeakerReference decoded =
      NeuTtsPrompt::decodeReference(R"({"text": "Hi.", "codes": [0, 65535], "extra": true})");
  EXPECT_EQ(decoded, (SpeakerReference{{0, 65535}, "Hi."}));
  EXPECT_EQ(NeuTtsPrompt::encodeReference(decoded), R"({"codes":[0,65535],"text":"Hi."})");

  const struct {
    const char* json;
    const char* named;  // a text the error names
  } bad[] = {
      {R"({"codes": [1, 65536], "text": ""})", "65536"},
      {R"({"codes": [-1], "text": ""})", "-1"},
      {R"({"codes": [1.5], "text": ""})", "integer"},
      {R"({"codes": [1]})", "text"},
      {R"({"text": "a"})", "codes"},
      {R"({"codes": 3, "text": "a"})", "array"},
      {R"([1])", "object"},
  };
  for (const auto& c : bad) {
    try {
      NeuTtsPrompt::decodeReference(c.json);
      ADD_FAILURE() << c.json;
    } catch (const nlohmann::json::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << c.json << ": " << error.what();
    }
  }
  EXPECT_THROW(NeuTtsPrompt::decodeReference("not json"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace kestrelvox
