#include "kestrelvox/asr/cohere/cohere_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_asr_error.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/comma_locale.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/cohere/mel_oracle.h"
#include "test_support/offline_asr/synthetic_cohere.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using Mel = CohereMelSpectrogram;
using Pipeline = CoherePipeline;
using test_support::offline_asr::SyntheticCohere;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kPipelineLanguage = CohereAsrConfig::Language::english;

std::shared_ptr<const Mel> sharedCohereMel() {
  static const auto mel = std::make_shared<const Mel>(Mel::cohereModelConfig());
  return mel;
}

std::vector<float> quietNoise(std::size_t count, std::uint32_t seed = 7) {
  return test_support::audio::noise(count, seed, 0.05f);
}

// The "feature_length" the encoder received at each call.
std::vector<std::int64_t> featureLengths(const SyntheticCohere& kit) {
  std::vector<std::int64_t> lengths;
  for (const auto& call : kit.encoderProgram().calls()) {
    lengths.push_back(static_cast<std::int64_t>(call.inputs.multiArray("feature_length").value(0)));
  }
  return lengths;
}

// The mel rows the pipeline should hand the encoder for these samples.
std::vector<std::vector<float>> windowFeatures(std::span<const float> samples) {
  Mel::Output mel = sharedCohereMel()->compute(samples);
  return Mel::padOrTruncate(std::move(mel.mel), mel.validFrames, 3500).mel;
}

void expectEncoderInput(const ml::MultiArray& input, const std::vector<std::vector<float>>& rows,
                        const std::string& what) {
  ASSERT_EQ(input.shape(), (ml::Shape{1, 128, 3500})) << what;
  ASSERT_EQ(input.dataType(), ml::DataType::float32) << what;
  for (std::size_t r = 0; r < 128; ++r) {
    const float* row = input.dataAs<float>() + r * 3500;
    ASSERT_EQ(std::memcmp(row, rows[r].data(), 3500 * sizeof(float)), 0) << what << ", mel row " << r;
  }
}

class CoherePipelineTest : public ::testing::Test {
 protected:
  fs::path root() const { return folder_.path() / "models"; }

  test_support::TemporaryDirectory folder_;
  const Pipeline pipeline_{sharedCohereMel()};
};

TEST_F(CoherePipelineTest, RefusesAMelExtractorThatCannotFillTheEncoderInput) {
  EXPECT_THROW(Pipeline{nullptr}, std::invalid_argument);
  auto config = Mel::cohereModelConfig();
  config.nMels = 64;
  try {
    Pipeline pipeline(std::make_shared<const Mel>(config));
    FAIL() << "a 64-row extractor was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), HasSubstr("128"));
  }
  config.nMels = 160;
  EXPECT_NO_THROW(Pipeline{std::make_shared<const Mel>(config)});
}

TEST_F(CoherePipelineTest, LoadsEncoderDecoderAndVocabularyFromTheirFolders) {
  for (const auto variant : {Pipeline::DecoderVariant::v2, Pipeline::DecoderVariant::v1}) {
    SyntheticCohere kit({.variant = variant});
    const auto folders = kit.install(root() / std::string(Pipeline::toString(variant)));
    const auto models =
        Pipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, variant, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.decoderVariant, variant);
    EXPECT_EQ(models.encoder.bundlePath(), folders.encoder / "cohere_encoder.mlmodelc");
    EXPECT_EQ(models.decoder.bundlePath(), folders.decoder / std::string(Pipeline::compiledFileName(variant)));
    EXPECT_EQ(models.encoder.configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.decoder.configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.vocabulary, SyntheticCohere::defaultVocabulary());
  }
}

TEST_F(CoherePipelineTest, MissingDecoderFailsBeforeAnyModelLoads) {
  SyntheticCohere kit;  // installs only the v2 decoder
  const auto folders = kit.install(root());
  try {
    Pipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, Pipeline::DecoderVariant::v1,
                         ml::ComputeUnits::all);
    FAIL() << "loaded without a v1 decoder";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(std::string(error.what()), "Model not found: Decoder not found at " +
                                             (folders.decoder / "cohere_decoder_cache_external.mlmodelc").string() +
                                             " (variant: v1).");
  }
  EXPECT_EQ(kit.encoderProgram().loadCount(), 0);
  EXPECT_EQ(kit.decoderProgram().loadCount(), 0);
}

TEST_F(CoherePipelineTest, DecoderWithoutKeyCacheInputIsRefused) {
  SyntheticCohere kit({.declareKeyCache0 = false});
  const auto folders = kit.install(root());
  try {
    Pipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, Pipeline::DecoderVariant::v2,
                         ml::ComputeUnits::all);
    FAIL() << "loaded a decoder without k_cache_0";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(std::string(error.what()), "Decoding failed: Decoder at " +
                                             (folders.decoder / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                                             " is not cache-external (missing k_cache_0).");
  }
}

TEST_F(CoherePipelineTest, VocabularyIsAnObjectOfStringsWithSignedDecimalKeys) {
  SyntheticCohere kit;
  const auto folders = kit.install(root());
  const auto loadWith = [&](const std::string& document) {
    test_support::writeTextFile(folders.vocab / "vocab.json", document);
    return Pipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, Pipeline::DecoderVariant::v2,
                                ml::ComputeUnits::all)
        .vocabulary;
  };

  const auto loaded = loadWith(
      R"({"5": "a", "x": "b", "+6": "c", "-7": "d", "+-8": "e", " 9": "f", "10 ": "g", "": "h", "0x1": "i",
          "9223372036854775807": "max", "-9223372036854775808": "min", "9223372036854775808": "over"})");
  const Pipeline::Vocabulary expected{{5, "a"},
                                      {6, "c"},
                                      {-7, "d"},
                                      {std::numeric_limits<std::int64_t>::max(), "max"},
                                      {std::numeric_limits<std::int64_t>::min(), "min"}};
  EXPECT_EQ(loaded, expected);

  for (const char* document :
       {R"([])", R"(["a", "b"])", R"({"5": "a", "6": 6})", R"({"5": null})", R"("text")", R"({"5": ["a"]})"}) {
    try {
      loadWith(document);
      ADD_FAILURE() << "took " << document;
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound) << document;
      EXPECT_STREQ(error.what(), "Model not found: Invalid vocab.json format") << document;
    }
  }

  // Parse and read errors are not this family's to describe.
  bool passedOn = false;
  try {
    loadWith("{\"5\": ");
  } catch (const CohereAsrError&) {
  } catch (const std::exception&) {
    passedOn = true;
  }
  EXPECT_TRUE(passedOn);
  fs::remove(folders.vocab / "vocab.json");
  EXPECT_THROW(Pipeline::loadModels(folders.encoder, folders.decoder, folders.vocab, Pipeline::DecoderVariant::v2,
                                    ml::ComputeUnits::all),
               fs::filesystem_error);
}

TEST_F(CoherePipelineTest, AudioShorterThanOneHopIsRefused) {
  SyntheticCohere kit;
  const auto models = kit.load(root());
  for (const std::size_t samples : {0u, 100u, 159u}) {
    const std::vector<float> audio = quietNoise(samples);
    for (const bool longForm : {false, true}) {
      try {
        if (longForm) {
          pipeline_.transcribeLong(audio, models, kPipelineLanguage, 20, 1.0f, 0);
        } else {
          pipeline_.transcribe(audio, models, kPipelineLanguage, 20, 1.0f, 0);
        }
        ADD_FAILURE() << samples << " samples were transcribed";
      } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
      }
    }
  }
  EXPECT_EQ(kit.encoderProgram().callCount(), 0);
}

TEST_F(CoherePipelineTest, OneHopOfAudioGivesOneValidEncoderFrame) {
  SyntheticCohere kit;
  const auto models = kit.load(root());
  const std::vector<float> audio = quietNoise(160);
  const auto result = pipeline_.transcribe(audio, models, kPipelineLanguage, 20, 1.0f, 0);
  EXPECT_THAT(featureLengths(kit), ElementsAre(1));
  const auto calls = kit.decoderProgram().calls();
  ASSERT_FALSE(calls.empty());
  const std::vector<double> cross = calls.front().inputs.multiArray("cross_attention_mask").toDoubleVector();
  ASSERT_EQ(cross.size(), 438u);
  EXPECT_EQ(cross[0], 0.0);
  EXPECT_EQ(std::count(cross.begin(), cross.end(), 0.0), 1);
  EXPECT_THAT(result.tokenIds, ElementsAre(SyntheticCohere::frameTokens(windowFeatures(audio)).front()));
}

TEST_F(CoherePipelineTest, EncoderOutputWithoutASequenceIsAnEncodingFailure) {
  SyntheticCohere kit;
  const auto models = kit.load(root());
  const std::vector<float> audio = quietNoise(16000);

  kit.encoderProgram().omitOutput("hidden_states");
  try {
    pipeline_.transcribe(audio, models, kPipelineLanguage, 20, 1.0f, 0);
    ADD_FAILURE() << "transcribed without hidden_states";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model cohere_encoder.mlmodelc: the prediction did not produce output 'hidden_states'");
  }

  // An output with no second dimension has no sequence length to read.
  ml::ModelDescription description;
  description.inputs.push_back(ml::FeatureDescription::array("input_features", {}, ml::DataType::float32));
  description.inputs.push_back(ml::FeatureDescription::array("feature_length", {}, ml::DataType::int32));
  description.outputs.push_back(ml::FeatureDescription::array("hidden_states", {}, ml::DataType::float32));
  test_support::ml::ScopedModelRegistration flat(
      "cohere-flat-encoder", std::make_shared<test_support::ml::ProgrammaticModel>(description, [](const auto&, auto&) {
        return test_support::ml::Outputs{{"hidden_states", ml::MultiArray::make({438}, ml::DataType::float32)}};
      }));
  auto flatModels = models;
  flatModels.encoder = ml::Model::load(
      test_support::ml::writeBundle(folder_.path() / "flat", "cohere_encoder.mlmodelc", "cohere-flat-encoder"));
  try {
    pipeline_.transcribeLong(audio, flatModels, kPipelineLanguage, 20, 1.0f, 0);
    ADD_FAILURE() << "transcribed a one-dimensional encoder output";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::encodingFailed);
    EXPECT_THAT(error.what(), HasSubstr("[438]"));
  }
  EXPECT_EQ(kit.decoderProgram().callCount(), 0);
}

TEST_F(CoherePipelineTest, EncoderValidFramesScaleAndClamp) {
  const struct {
    std::int64_t featureLength, encoderSeqLen, expected;
  } cases[] = {
      {3500, 438, 438}, {1, 438, 1}, {0, 438, 1}, {1000, 438, 126}, {8, 438, 2}, {3500, 400, 400}, {-5, 438, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pipeline::encoderValidFrames(c.featureLength, c.encoderSeqLen, 3500, 438), c.expected)
        << c.featureLength << " of " << c.encoderSeqLen;
  }
}

TEST_F(CoherePipelineTest, FortySecondsInOneWindowAndInTwo) {
  SyntheticCohere kit;
  const auto models = kit.load(root());
  const std::vector<float> audio = quietNoise(640000);

  std::string log;
  {
    // The seconds in the warning read the same under any locale.
    const test_support::CommaNumericLocale commaLocale;
    ASSERT_FALSE(commaLocale.name().empty());
    log = test_support::captureLog([&] { pipeline_.transcribe(audio, models, kPipelineLanguage, 5, 1.0f, 0); });
  }
  EXPECT_THAT(featureLengths(kit), ElementsAre(3500));
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "the last 5.0 s are left out")) << log;
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "transcribeLong")) << log;
  // The single window's features are normalised over all 40 s.
  expectEncoderInput(kit.encoderProgram().calls()[0].inputs.multiArray("input_features"), windowFeatures(audio),
                     "transcribe");

  kit.encoderProgram().reset();
  log = test_support::captureLog([&] { pipeline_.transcribeLong(audio, models, kPipelineLanguage, 5, 1.0f, 0); });
  EXPECT_FALSE(test_support::loggedAtWarningOrAbove(log, "left out")) << log;
  EXPECT_THAT(featureLengths(kit), ElementsAre(3500, 1000));
  const auto calls = kit.encoderProgram().calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::span<const float> all(audio);
  // Each window's features come from its own samples only.
  expectEncoderInput(calls[0].inputs.multiArray("input_features"), windowFeatures(all.subspan(0, 560000)),
                     "window 0-35 s");
  expectEncoderInput(calls[1].inputs.multiArray("input_features"), windowFeatures(all.subspan(480000)),
                     "window 30-40 s");
}

TEST_F(CoherePipelineTest, WindowCountAtTheLastFullWindow) {
  SyntheticCohere kit;
  kit.decoderProgram().setRecordCalls(false);
  const auto models = kit.load(root());
  const struct {
    std::size_t samples;
    std::vector<std::int64_t> lengths;
  } cases[] = {
      {560000, {3500}},
      {560001, {3500, 500}},
      {1040000, {3500, 3500}},
      // A third window of 80001 samples.
      {1040001, {3500, 3500, 500}},
  };
  for (const auto& c : cases) {
    kit.encoderProgram().reset();
    pipeline_.transcribeLong(quietNoise(c.samples), models, kPipelineLanguage, 2, 1.0f, 0);
    EXPECT_EQ(featureLengths(kit), c.lengths) << c.samples;
  }
}

TEST_F(CoherePipelineTest, ByteFallbackPieces) {
  const struct {
    const char* piece;
    int byte;  // -1 for none
  } cases[] = {
      {"<0xC3>", 0xC3}, {"<0xa9>", 0xA9}, {"<0x00>", 0},  {"<0XC3>", -1}, {"<0xC>", -1},
      {"<0xC3 >", -1},  {"<0xG1>", -1},   {"0xC3>>", -1}, {"<0xC3]", -1}, {"", -1},
  };
  for (const auto& c : cases) {
    const auto byte = Pipeline::parseByteFallback(c.piece);
    if (c.byte < 0) {
      EXPECT_FALSE(byte.has_value()) << c.piece;
    } else {
      EXPECT_EQ(byte, std::optional<std::uint8_t>(static_cast<std::uint8_t>(c.byte))) << c.piece;
    }
  }
}

TEST_F(CoherePipelineTest, TokensToText) {
  const Pipeline::Vocabulary vocabulary{
      {3, "<eos>"},
      {4, "<sot>"},
      {10, "\xE2\x96\x81Hello"},
      {11, "<0xC3>"},
      {12, "<0xA9>"},
      {13, "\xE2\x96\x81world"},
      {14, "<|en|>"},
      {15, ""},
      {16, "<0xZZ>"},
      {17, "\t\xE2\x96\x81x\n"},
      {18, "<0xE2>"},
      {19, "<0x82>"},
      {20, "<0xAC>"},
      {21, "\xE2\x96\x81\xE2\x96\x81"},
      {-1, "minus"},
  };
  const struct {
    std::vector<std::int32_t> ids;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{10, 11, 12, 13}, "Hello\xC3\xA9 world"},
      // A lone lead byte at the end: one replacement character.
      {{10, 11}, "Hello\xEF\xBF\xBD"},
      // Skipped ids do not flush the pending bytes.
      {{10, 11, 3, 14, 15, 99, 0, 4, 12, 13}, "Hello\xC3\xA9 world"},
      // An invalid sequence before a valid one.
      {{11, 11, 12}, "\xEF\xBF\xBD\xC3\xA9"},
      {{18, 19, 20}, "\xE2\x82\xAC"},
      {{18, 19, 10}, "\xEF\xBF\xBD Hello"},
      {{16}, "<0xZZ>"},
      // Spaces and tabs go from both ends, line breaks stay.
      {{17}, "x\n"},
      {{21, 10, 21}, "Hello"},
      {{-1, 10}, "minus Hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pipeline::convertTokensToText(c.ids, vocabulary), c.text) << ::testing::PrintToString(c.ids);
  }
}

// Tones at the centres of mel rows 99, 103, ..., 127, where a row's filter is
// wider than the window's spectral spread, so each excites one row most.
constexpr int kToneRows[] = {99, 103, 107, 111, 115, 119, 123, 127};
constexpr int kToneHz[] = {3975, 4378, 4821, 5310, 5847, 6439, 7091, 7809};
// 65 tones over the eight: no tone twice in a row and no run of three twice,
// so the windows' overlap is the only long common run.
constexpr int kToneOrder[] = {6, 7, 3, 0, 3, 5, 3, 4, 7, 6, 2, 4, 2, 5, 1, 5, 1, 3, 1, 7, 0, 5,
                              7, 2, 5, 7, 5, 1, 4, 0, 6, 0, 7, 5, 3, 5, 6, 0, 3, 4, 2, 6, 5, 1,
                              7, 4, 7, 4, 2, 0, 7, 4, 0, 1, 6, 7, 4, 1, 5, 4, 7, 2, 1, 6, 2};

// One-second tones that cross-fade over 80 ms (an abrupt change would
// splash energy into rows that are otherwise quiet, which the per-row
// normalisation turns into the loudest feature), over quiet white noise.
std::vector<float> toneSequence(std::span<const int> order, const fs::path& work) {
  constexpr std::size_t second = 16000;
  constexpr std::size_t fade = 1280;
  std::vector<std::vector<float>> tones;
  for (std::size_t k = 0; k < std::size(kToneHz); ++k) {
    tones.push_back(test_support::cohere::soxSynth(
        "1.08 sine " + std::to_string(kToneHz[k]) + " vol 0.5 fade h 0.08 1.08 0.08", work / "tone.raw"));
  }
  std::vector<float> audio =
      test_support::cohere::soxSynth(std::to_string(order.size()) + " whitenoise vol 0.1", work / "noise.raw");
  audio.resize(order.size() * second);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::vector<float>& tone = tones[static_cast<std::size_t>(order[i])];
    for (std::size_t t = 0; t < tone.size(); ++t) {
      const std::size_t at = i * second + t;
      if (at < fade / 2 || at - fade / 2 >= audio.size()) continue;
      audio[at - fade / 2] += tone[t];
    }
  }
  return audio;
}

TEST_F(CoherePipelineTest, SixtyFiveSecondsOfTonesComeOutInOrderAcrossWindows) {
  SyntheticCohere kit;
  kit.decoderProgram().setRecordCalls(false);
  const auto models = kit.load(root());
  const std::vector<float> audio = toneSequence(kToneOrder, folder_.path());
  ASSERT_EQ(audio.size(), 1040000u);

  std::vector<std::int32_t> expectedIds;
  std::string expectedText;
  for (const int tone : kToneOrder) {
    expectedIds.push_back(SyntheticCohere::kTokenBase + kToneRows[tone]);
    expectedText += (expectedText.empty() ? "r" : " r") + std::to_string(kToneRows[tone]);
  }
  // A repetition penalty and a trigram ban as a caller would set them: the
  // tones never repeat three in a row, so neither changes the choice.
  const auto result = pipeline_.transcribeLong(audio, models, kPipelineLanguage, 200, 1.2f, 3);
  EXPECT_EQ(result.tokenIds, expectedIds);
  EXPECT_EQ(result.text, expectedText);
  EXPECT_EQ(kit.encoderProgram().callCount(), 2);
  EXPECT_GT(result.encoderSeconds, 0.0);
  EXPECT_GT(result.decoderSeconds, 0.0);
  EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

  // The first 35 s alone, through the single-window call.
  const auto first =
      pipeline_.transcribe(std::span<const float>(audio).first(560000), models, kPipelineLanguage, 200, 1.2f, 3);
  EXPECT_EQ(first.tokenIds, std::vector<std::int32_t>(expectedIds.begin(), expectedIds.begin() + 35));
}

TEST_F(CoherePipelineTest, OverlappingCallsOnOnePipelineDoNotDisturbEachOther) {
  SyntheticCohere kit;
  kit.decoderProgram().setRecordCalls(false);
  kit.encoderProgram().setRecordCalls(false);
  const auto models = kit.load(root());
  const std::vector<float> tones = toneSequence(std::span<const int>(kToneOrder).first(15), folder_.path());
  const std::span<const float> a = std::span<const float>(tones).first(4 * 16000);
  const std::span<const float> b = std::span<const float>(tones).subspan(10 * 16000);
  const auto expectedA = pipeline_.transcribe(a, models, kPipelineLanguage, 50, 1.0f, 0).tokenIds;
  const auto expectedB = pipeline_.transcribe(b, models, kPipelineLanguage, 50, 1.0f, 0).tokenIds;
  ASSERT_NE(expectedA, expectedB);

  std::vector<std::int32_t> gotA[3];
  std::vector<std::int32_t> gotB[3];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back(
          [&, i] { gotA[i] = pipeline_.transcribe(a, models, kPipelineLanguage, 50, 1.0f, 0).tokenIds; });
      threads.emplace_back(
          [&, i] { gotB[i] = pipeline_.transcribe(b, models, kPipelineLanguage, 50, 1.0f, 0).tokenIds; });
    }
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gotA[i], expectedA);
    EXPECT_EQ(gotB[i], expectedB);
  }
}

}  // namespace
}  // namespace kestrelvox
