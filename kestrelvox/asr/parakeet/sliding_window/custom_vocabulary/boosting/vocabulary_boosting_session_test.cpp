#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/audio/frame_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/rescorer_kit.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using Session = VocabularyBoostingSession;
using test_support::ctc::SyntheticCtcModels;
using test_support::ctc::rescorer_kit::idOf;
using test_support::ctc::rescorer_kit::term;
using test_support::ctc::rescorer_kit::vocabularyOf;

constexpr int kTermCode = 1;
constexpr double kCodedFrame = 0.08;

// The script says "kubernetes" wherever the audio carries kTermCode.
test_support::ctc::CtcScript boostingScript() {
  // Contiguous ids with the blank after the last piece, as the hub ships them.
  test_support::ctc::CtcScript script(static_cast<int>(test_support::ctc::rescorer_kit::pieces().size()) + 1);
  script.on(kTermCode, static_cast<int>(idOf("kubernetes")));
  return script;
}

// 15 s of audio that says the term on frames 20 and 21, and the transcript
// tokens of three words on frames 10, 20 and 30, the middle one `spoken`.
std::vector<float> termAudio() {
  std::vector<int> codes(40, 0);
  codes[20] = kTermCode;
  codes[21] = kTermCode;
  return test_support::audio::audioForFrameCodes(codes);
}

std::vector<TokenTiming> timingsOf(const std::vector<std::string>& words) {
  std::vector<TokenTiming> timings;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const double start = static_cast<double>(10 * (k + 1)) * kCodedFrame;
    timings.push_back(TokenTiming{"\xE2\x96\x81" + words[k], 0, start, start + 2 * kCodedFrame, 1.0f});
  }
  return timings;
}

// The kit installed in the default folder of a private data home.
class VocabularyBoostingSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    folder_ = kit_.install(home_.path() / "Kestrelvox" / "Models", CtcModelVariant::ctc110m);
    ASSERT_EQ(folder_, CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  CtcModels models() const { return CtcModels::loadDirect(folder_, CtcModelVariant::ctc110m); }

  test_support::TemporaryDirectory home_;
  SyntheticCtcModels kit_{boostingScript(), test_support::ctc::rescorer_kit::pieces()};
  fs::path folder_;
};

TEST_F(VocabularyBoostingSessionTest, TermsWithCtcIdsAreTakenUnchangedButTheTokenizerIsStillRequired) {
  const CustomVocabularyContext vocabulary = vocabularyOf({term("Kubernetes", {"kubernetes"})});
  const CtcModels loaded = models();
  std::string log = test_support::captureLog([&] {
    const Session session(vocabulary, loaded);
    EXPECT_EQ(session.vocabulary().terms, vocabulary.terms);
    EXPECT_EQ(session.spotter().blankId(), kit_.blankId());
  });
  EXPECT_EQ(log.find("Tokenized "), std::string::npos);

  fs::remove(folder_ / "tokenizer.json");
  EXPECT_THROW(Session(vocabulary, loaded), CtcTokenizer::Error);
}

TEST_F(VocabularyBoostingSessionTest, TermsWithoutIdsAreTokenizedWithTheCtcTokenizer) {
  const CustomVocabularyContext vocabulary =
      vocabularyOf({CustomVocabularyTerm("jason the"), term("Kubernetes", {"kubernetes"})});
  std::optional<Session> session;
  const std::string log = test_support::captureLog([&] { session.emplace(vocabulary, models()); });
  ASSERT_EQ(session->vocabulary().terms.size(), 2u);
  EXPECT_EQ(session->vocabulary().terms[0].ctcTokenIds(), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(session->vocabulary().terms[1], vocabulary.terms[1]);
  EXPECT_NE(log.find("Tokenized 1 vocabulary term(s) with the CTC tokenizer"), std::string::npos) << log;
}

TEST(VocabularyBoostingSessionPrepare, TermsTokenizingToNothingAreDroppedWithAWarning) {
  const CustomVocabularyContext vocabulary = vocabularyOf({CustomVocabularyTerm("hmm"), CustomVocabularyTerm("Orin")});
  CustomVocabularyContext prepared;
  const std::string log = test_support::captureLog([&] {
    prepared = Session::prepareVocabulary(vocabulary, [](const std::string& text) {
      return text == "hmm" ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{7, 8};
    });
  });
  ASSERT_EQ(prepared.terms.size(), 1u);
  EXPECT_EQ(prepared.terms[0].text(), "Orin");
  EXPECT_EQ(prepared.terms[0].ctcTokenIds(), (std::vector<std::int64_t>{7, 8}));
  EXPECT_NE(log.find("Tokenized 1 vocabulary term(s) with the CTC tokenizer"), std::string::npos) << log;
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Vocabulary term 'hmm' produced no CTC tokens; dropped"))
      << log;
}

TEST_F(VocabularyBoostingSessionTest, NoUsableTermsWarnsAndRescoresToNothing) {
  std::optional<Session> session;
  const std::string log =
      test_support::captureLog([&] { session.emplace(vocabularyOf({}), models()); });
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(
      log, "Vocabulary boosting configured with no usable terms; rescoring will be a no-op"));
  EXPECT_TRUE(session->vocabulary().terms.empty());
  EXPECT_EQ(session->rescore("we kubernets daily", timingsOf({"we", "kubernets", "daily"}), termAudio()),
            std::nullopt);
}

TEST_F(VocabularyBoostingSessionTest, SimilarityAndWeightFollowTheVocabularySize) {
  for (const auto& [count, similarity] : {std::pair{10, 0.52f}, std::pair{150, 0.6f}}) {
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < count; ++i) terms.push_back(term("term" + std::to_string(i), {"kit"}));
    CustomVocabularyContext vocabulary = vocabularyOf(std::move(terms));
    vocabulary.minSimilarity = 0.52f;
    const Session session(vocabulary, models());
    EXPECT_FLOAT_EQ(session.minSimilarity(), similarity) << count;
    EXPECT_FLOAT_EQ(session.vocabSizeConfig().cbw, 4.5f) << count;
  }
}

TEST_F(VocabularyBoostingSessionTest, EmptyTimingsOrAudioRunNoModel) {
  const Session session(vocabularyOf({term("Kubernetes", {"kubernetes"})}), models());
  kit_.melProgram().reset();
  EXPECT_EQ(session.rescore("we kubernets daily", {}, termAudio()), std::nullopt);
  EXPECT_EQ(session.rescore("we kubernets daily", timingsOf({"we", "kubernets", "daily"}), {}), std::nullopt);
  EXPECT_EQ(kit_.melProgram().callCount(), 0);
  EXPECT_EQ(kit_.encoderProgram().callCount(), 0);
}

TEST_F(VocabularyBoostingSessionTest, TokenizerComesFromTheDefaultFolderWhereverTheModelsWere) {
  const fs::path elsewhere = kit_.install(home_.path() / "elsewhere", CtcModelVariant::ctc110m);
  const CtcModels loaded = CtcModels::loadDirect(elsewhere, CtcModelVariant::ctc110m);
  const CustomVocabularyContext vocabulary = vocabularyOf({term("Kubernetes", {"kubernetes"})});
  EXPECT_NO_THROW(Session(vocabulary, loaded));
  fs::remove(folder_ / "tokenizer.json");
  ASSERT_TRUE(fs::exists(elsewhere / "tokenizer.json"));
  EXPECT_THROW(Session(vocabulary, loaded), CtcTokenizer::Error);
}

TEST(VocabularyBoostingSessionBlankId, OnePastTheLargestIdAndAnEmptyVocabularyRefused) {
  EXPECT_EQ(Session::blankIdFor({{0, "a"}, {1, "b"}, {2, "c"}}), 3);
  EXPECT_EQ(Session::blankIdFor({{0, "a"}, {5, "b"}}), 6);
  EXPECT_THROW(Session::blankIdFor({}), ASRError);
}

TEST_F(VocabularyBoostingSessionTest, EmptyCtcVocabularyFailsConstruction) {
  CtcModels loaded = models();
  loaded.vocabulary.clear();
  try {
    Session(vocabularyOf({term("Kubernetes", {"kubernetes"})}), loaded);
    ADD_FAILURE() << "built a spotter without a blank id";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_NE(std::string(error.what()).find("vocab.json"), std::string::npos);
  }
}

TEST(VocabularyBoostingSessionDetectedTerms, EarliestFirstAndEachTermOnceWhateverItsCase) {
  const auto detection = [](const std::string& text, double start) {
    CtcKeywordSpotter::KeywordDetection found;
    found.term = CustomVocabularyTerm(text);
    found.startTime = start;
    return found;
  };
  EXPECT_EQ(Session::detectedTermTexts({detection("Vellora", 3.0), detection("Castor", 2.0), detection("Vellora", 1.0)}),
            (std::vector<std::string>{"Vellora", "Castor"}));
  EXPECT_EQ(Session::detectedTermTexts({detection("Vellora", 1.0), detection("vellora", 2.0)}),
            (std::vector<std::string>{"Vellora"}));
  // Equal starts keep their order.
  EXPECT_EQ(Session::detectedTermTexts({detection("b", 1.0), detection("a", 1.0)}),
            (std::vector<std::string>{"b", "a"}));
}

TEST_F(VocabularyBoostingSessionTest, HeardTermReplacesTheMisrecognizedWord) {
  const Session session(vocabularyOf({term("Kubernetes", {"kubernetes"})}), models(),
                        Session::itnDefaultConfig());
  const auto output = session.rescore("we kubernets daily", timingsOf({"we", "kubernets", "daily"}), termAudio());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "we Kubernetes daily");
  EXPECT_TRUE(output->wasModified);
  EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Kubernetes"}));
  ASSERT_FALSE(output->replacements.empty());
  EXPECT_EQ(output->replacements[0].originalWord, "kubernets");

  // A vocabulary without the term hears nothing and changes nothing.
  const Session other(vocabularyOf({term("Tensorflow", {"tensorflow"})}), models());
  EXPECT_EQ(other.rescore("we kubernets daily", timingsOf({"we", "kubernets", "daily"}), termAudio()),
            std::nullopt);
}

TEST_F(VocabularyBoostingSessionTest, DetectedTermWithoutReplacementKeepsTheText) {
  const Session session(vocabularyOf({term("Kubernetes", {"kubernetes"})}), models());
  const std::string text = "we Kubernetes daily";
  const auto output = session.rescore(text, timingsOf({"we", "Kubernetes", "daily"}), termAudio());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, text);
  EXPECT_FALSE(output->wasModified);
  EXPECT_EQ(output->detectedTerms, (std::vector<std::string>{"Kubernetes"}));
}

TEST(VocabularyBoostingSessionConfig, ItnDefaultDiffersFromTheRescorersOwnInTheRescueSimilarities) {
  const auto& config = Session::itnDefaultConfig();
  EXPECT_TRUE(config.useAdaptiveThresholds);
  EXPECT_EQ(config.referenceTokenCount, 3);
  EXPECT_FLOAT_EQ(config.spotterRescueMinSimilarity, 0.3f);
  EXPECT_FLOAT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.5f);
  EXPECT_EQ(&config, &Session::itnDefaultConfig());
}

}  // namespace
}  // namespace kestrelvox
