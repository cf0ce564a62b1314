#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/g2p/greedy_step.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using test_support::g2p::Ending;
using test_support::g2p::SyntheticG2P;
using Phonemes = std::optional<std::vector<std::string>>;
using Error = G2PModel::G2PModelError;
using Values = std::vector<double>;

class G2PModelTest : public testing::Test {
 protected:
  G2PModelTest() : folder(test_support::g2p::kokoroFolder()) {}

  // The error a call must throw.
  template <typename Body>
  std::string failure(Body body, std::optional<Error::Kind> kind = std::nullopt) {
    try {
      body();
    } catch (const Error& error) {
      if (kind) {
        EXPECT_EQ(error.kind(), *kind);
      }
      return error.what();
    } catch (const std::exception& error) {
      EXPECT_FALSE(kind) << "not a G2PModelError: " << error.what();
      return error.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
  }

  // The encoder's input ids of the latest word.
  Values encoderInput() const {
    return kit.encoderProgram().calls().back().values.at("input_ids");
  }

  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache{"XDG_CACHE_HOME", home.path().string()};
  test_support::process::ScopedEnvironmentVariable ci{"CI", std::nullopt};
  std::filesystem::path folder;
  SyntheticG2P kit;
  std::unique_ptr<G2PModel> model = G2PModel::makeForTesting();
};

TEST_F(G2PModelTest, DecodesTheScriptOfAWord) {
  kit.install(folder);
  kit.setScript("hello", {4, 5, 6, 7});
  const std::string log = test_support::captureLog([&] {
    EXPECT_EQ(model->phonemize("hello"), (Phonemes{{"h", "ə", "l", "oʊ"}}));
  });
  EXPECT_NE(log.find("Loaded G2P vocab (52 graphemes, 14 phonemes)"), std::string::npos) << log;
  EXPECT_NE(log.find("Loaded G2P CoreML models"), std::string::npos) << log;
  EXPECT_EQ(encoderInput(), (Values{1, 108, 105, 112, 112, 115, 2}));
  EXPECT_EQ(kit.encoderProgram().callCount(), 1);
  EXPECT_EQ(kit.decoderProgram().callCount(), 5);
}

TEST_F(G2PModelTest, InputIds) {
  kit.install(folder);
  const struct {
    std::string word;
    Values ids;
  } cases[] = {
      {"h\xC3\xA9", {1, 108, 3, 2}},  // a character outside the vocabulary
      {"Hi", {1, 208, 109, 2}},       // capitals as capitals
      {"", {1, 2}},
      {"ab", {1, 101, 102, 2}},  // the two-character member is no entry
      {" a ", {1, 3, 101, 3, 2}},
  };
  for (const auto& c : cases) {
    kit.decoding().setScript(std::vector<std::int32_t>(c.ids.begin(), c.ids.end()), {8});
    EXPECT_EQ(model->phonemize(c.word), (Phonemes{{"w"}})) << c.word;
    EXPECT_EQ(encoderInput(), c.ids) << c.word;
  }
}

TEST_F(G2PModelTest, WhatTheDecoderSees) {
  kit.install(folder);
  kit.setScript("ab", {4, 5});
  kit.encoderProgram().setStridedOutputs(true);
  ASSERT_TRUE(model->phonemize("ab"));
  const auto calls = kit.decoderProgram().calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t step = 0; step < calls.size(); ++step) {
    const auto m = static_cast<int>(step + 1);
    Values positions;
    Values mask;
    for (int j = 0; j < m; ++j) {
      positions.push_back(j + 2);
      for (int k = 0; k < m; ++k) mask.push_back(k <= j ? 0 : -10000);
    }
    EXPECT_EQ(calls[step].values.at("position_ids"), positions);
    EXPECT_EQ(calls[step].values.at("causal_mask"), mask);
    EXPECT_EQ(calls[step].inputs.multiArray("causal_mask").shape(), (platform::ml::Shape{1, m, m}));
    EXPECT_EQ(calls[step].computeUnits, platform::ml::ComputeUnits::cpuOnly);
  }
  EXPECT_EQ(calls[2].values.at("decoder_input_ids"), (Values{1, 4, 5}));
  // The encoder's output goes to every step unchanged.
  EXPECT_EQ(kit.encoderProgram().calls().back().computeUnits, platform::ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(calls[0].values.at("encoder_hidden_states").size(), 16u);
}

TEST_F(G2PModelTest, DecodingRules) {
  kit.install(folder);
  // Ids 0, bos, eos (named, never chosen here), unk and ids without a name are dropped.
  kit.setScript("a", {0, 4, 1, 3, 40, 5});
  EXPECT_EQ(model->phonemize("a"), (Phonemes{{"h", "ə"}}));

  kit.decoding().setEnding(Ending::first);
  EXPECT_EQ(model->phonemize("a"), std::nullopt);

  kit.decoding().setEnding(Ending::never);
  const auto endless = model->phonemize("hello");
  ASSERT_TRUE(endless);
  EXPECT_EQ(*endless, std::vector<std::string>(64, "h"));

  kit.decoding().setEnding(Ending::normal);
  kit.decoding().setTie(true);
  kit.setScript("b", {6});
  EXPECT_EQ(model->phonemize("b"), (Phonemes{{"l"}}));
}

TEST_F(G2PModelTest, FloatSixteenAndStridedLogitsDecodeAlike) {
  kit.install(folder);
  kit.setScript("cat", {12, 13, 10});
  const Phonemes expected{{"k", "æ", "ɹ"}};
  kit.decoderProgram().setFloat16Outputs(true);
  EXPECT_EQ(model->phonemize("cat"), expected);
  kit.decoderProgram().setFloat16Outputs(false);
  kit.decoderProgram().setStridedOutputs(true);
  EXPECT_EQ(model->phonemize("cat"), expected);
}

TEST_F(G2PModelTest, VocabularyIds) {
  const auto vocabulary = [](const std::string& extra) {
    return R"({"grapheme_to_id": {"a": 101}, "id_to_phoneme": {"4": "h", "+5": "ə", "-6": "y", "x7": "z"})" +
           extra + "}";
  };
  const struct {
    std::string extra;
    Values ids;
    std::int32_t end;
  } cases[] = {
      {"", {1, 101, 2}, 2},
      {R"(, "bos_token_id": 7, "eos_token_id": 8, "unk_token_id": 9)", {7, 101, 8}, 8},
      // Ids that are not 32-bit integers keep their defaults.
      {R"(, "bos_token_id": "7", "eos_token_id": 8.5, "unk_token_id": 4294967296)", {1, 101, 2}, 2},
      {R"(, "bos_token_id": -2147483649, "eos_token_id": true)", {1, 101, 2}, 2},
  };
  for (const auto& c : cases) {
    auto fresh = G2PModel::makeForTesting();
    kit.install(folder, vocabulary(c.extra));
    kit.setEndId(c.end);
    kit.decoding().setScript(std::vector<std::int32_t>(c.ids.begin(), c.ids.end()), {4, 5, 6});
    EXPECT_EQ(fresh->phonemize("a"), (Phonemes{{"h", "ə"}})) << c.extra;
    EXPECT_EQ(encoderInput(), c.ids) << c.extra;
  }
}

TEST_F(G2PModelTest, LoadErrors) {
  const std::string prefix = "Failed to load G2P g2p_vocab.json: ";
  EXPECT_EQ(failure([&] { model->ensureModelsAvailable(); }, Error::Kind::vocabLoadFailed),
            prefix + "g2p_vocab.json not found at " + (folder / "g2p_vocab.json").string());

  for (const std::string json : {
           R"([1])",
           R"({"id_to_phoneme": {}})",
           R"({"grapheme_to_id": {}})",
           R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
           R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
           R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
           R"({"grapheme_to_id": {"ab": 2147483648}, "id_to_phoneme": {}})",
           R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 1}})",
       }) {
    std::ofstream(folder / "g2p_vocab.json") << json;
    EXPECT_EQ(failure([&] { model->ensureModelsAvailable(); }, Error::Kind::vocabLoadFailed),
              prefix + "invalid JSON structure")
        << json;
  }
  std::ofstream(folder / "g2p_vocab.json") << "{";
  EXPECT_NE(failure([&] { model->ensureModelsAvailable(); }).find("parse"), std::string::npos);

  std::ofstream(folder / "g2p_vocab.json") << SyntheticG2P::defaultVocabularyJson();
  EXPECT_EQ(failure([&] { model->ensureModelsAvailable(); }, Error::Kind::modelLoadFailed),
            "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                (folder / "G2PEncoder.mlmodelc").string());
  kit.installEncoder(folder);
  EXPECT_EQ(failure([&] { model->phonemize("a"); }, Error::Kind::modelLoadFailed),
            "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                (folder / "G2PDecoder.mlmodelc").string());
}

TEST_F(G2PModelTest, ALoadFailingPartWayLoadsEverythingAgain) {
  kit.install(folder);
  kit.decoderProgram().failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "broken decoder");
  EXPECT_EQ(failure([&] { model->ensureModelsAvailable(); }), "broken decoder");
  kit.decoderProgram().failLoads(std::nullopt);
  kit.setScript("a", {4});
  const std::string log = test_support::captureLog([&] { EXPECT_EQ(model->phonemize("a"), (Phonemes{{"h"}})); });
  EXPECT_NE(log.find("Loaded G2P vocab"), std::string::npos) << log;
  EXPECT_EQ(kit.encoderProgram().loadCount(), 2);
  // Loaded now: no further load.
  model->ensureModelsAvailable();
  EXPECT_EQ(kit.encoderProgram().loadCount(), 2);
}

TEST_F(G2PModelTest, PredictionErrors) {
  kit.install(folder);
  kit.setScript("a", {4, 5});
  const struct {
    const char* name;
    std::function<void()> fault;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {"encoder fails", [&] { kit.encoderProgram().failOnCall(1); }, Error::Kind::encoderPredictionFailed,
       "G2P encoder prediction failed."},
      {"no hidden states", [&] { kit.encoderProgram().omitOutput("encoder_hidden_states"); },
       Error::Kind::encoderPredictionFailed, "G2P encoder prediction failed."},
      {"decoder fails", [&] { kit.decoderProgram().failOnCall(2); }, Error::Kind::decoderPredictionFailed,
       "G2P decoder prediction failed."},
      {"no logits", [&] { kit.decoderProgram().omitOutput("logits"); }, Error::Kind::decoderPredictionFailed,
       "G2P decoder prediction failed."},
      // Logits that the read at [0, m - 1, v] would overrun.
      {"logits of rank 2", [&] { kit.decoding().setLogitsShape(platform::ml::Shape{1, 64}); },
       Error::Kind::decoderPredictionFailed, "G2P decoder prediction failed."},
      {"too few positions", [&] { kit.decoding().setLogitsShape(platform::ml::Shape{1, 0, 64}); },
       Error::Kind::decoderPredictionFailed, "G2P decoder prediction failed."},
      {"no dimensions", [&] { kit.decoding().setLogitsShape(platform::ml::Shape{}); },
       Error::Kind::decoderPredictionFailed, "G2P decoder prediction failed."},
  };
  for (const auto& c : cases) {
    kit.encoderProgram().reset();
    kit.decoderProgram().reset();
    kit.decoding().setLogitsShape(std::nullopt);
    c.fault();
    EXPECT_EQ(failure([&] { model->phonemize("a"); }, c.kind), c.text) << c.name;
  }
}

TEST(GreedyChoiceTest, LogitsShapes) {
  namespace ml = platform::ml;
  const struct {
    ml::Shape shape;
    std::int64_t positions;
    std::optional<std::int64_t> choice;
  } cases[] = {
      {{1, 3, 0}, 3, 0},  // an empty vocabulary chooses 0
      {{1, 3, 5}, 3, 0},  // all equal: the lowest index
      {{1, 2, 5}, 3, std::nullopt},
      {{3, 5}, 3, std::nullopt},
      {{1, 1, 3, 5}, 1, std::nullopt},
      {{0, 3, 5}, 3, std::nullopt},
      {{1, 3, 5}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(greedyChoice(ml::MultiArray::make(c.shape, ml::DataType::float32), c.positions), c.choice)
        << ml::formatShape(c.shape);
  }
  // Only the last position counts; NaN never wins.
  const ml::MultiArray logits = ml::MultiArray::make({1, 2, 3}, ml::DataType::float16);
  logits.setValue({0, 0, 2}, 9);
  logits.setValue({0, 1, 0}, std::nan(""));
  logits.setValue({0, 1, 1}, -1);
  logits.setValue({0, 1, 2}, -2);
  EXPECT_EQ(greedyChoice(logits, 2), 1);
}

TEST_F(G2PModelTest, WithoutModelsOnCiAnswersNothing) {
  test_support::process::ScopedEnvironmentVariable onCi("CI", "true");
  const std::string log = test_support::captureLog([&] { EXPECT_EQ(model->phonemize("word"), std::nullopt); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "G2P unavailable in CI, returning nil for word: word")) << log;
  EXPECT_THROW(model->ensureModelsAvailable(), Error);
  // Prediction errors are no load errors: they are thrown on CI too.
  kit.install(folder);
  kit.encoderProgram().failOnCall(1);
  EXPECT_THROW(model->phonemize("word"), Error);
}

TEST(G2PModelSharedTest, OneInstance) { EXPECT_EQ(&G2PModel::shared(), &G2PModel::shared()); }

}  // namespace
}  // namespace kestrelvox
