#include "kestrelvox/asr/parakeet/asr_manager.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <limits>
#include <stop_token>
#include <thread>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/ml_array_cache.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;
using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::ScriptedDecision;
using test_support::parakeet::SyntheticParakeetModels;

using test_support::parakeet::kMark;

using test_support::parakeet::codesAt;

// The "audio_length" each preprocessor prediction was given.
std::vector<int> audioLengths(const SyntheticParakeetModels& models) {
  std::vector<int> lengths;
  for (const auto& call : models.preprocessorProgram().calls())
    lengths.push_back(static_cast<int>(call.inputs.multiArray("audio_length").value(0)));
  return lengths;
}

using test_support::captureStderr;
using test_support::parakeet::predictorRuns;

TEST(AsrManagerText, ConvertsTokensToText) {
  SyntheticParakeetModels models(AsrModelVersion::v3, ParakeetScript(8192),
                                 {{1, kMark + "Hello"}, {2, kMark + "wor"}, {3, "ld"}, {4, "\t"}, {5, ""}});
  const AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  struct Case {
    std::vector<int> ids;
    std::string text;
  } cases[] = {{{}, ""}, {{1, 2, 3}, "Hello world"}, {{99, 1, 5, 2, 3, 4}, "Hello world"}, {{4, 1, 4}, "Hello"}};
  for (const Case& c : cases) EXPECT_EQ(manager.convertTokensToText(c.ids), c.text);
  EXPECT_EQ(AsrManager::normalizedTimingToken(kMark + "a" + kMark), " a ");
}

TEST(AsrManagerState, SettingsFollowTheLoadedSet) {
  AsrManager empty;
  EXPECT_EQ(empty.decoderLayerCount(), 2);
  EXPECT_TRUE(empty.melChunkContext());
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(empty.makeWorkerClone(), nullptr);
  EXPECT_EQ(empty.modelVersion(), std::nullopt);

  SyntheticParakeetModels fused(AsrModelVersion::tdtCtc110m, ParakeetScript(1024));
  empty.loadModels(fused.asrModels());
  EXPECT_EQ(empty.decoderLayerCount(), 1);
  EXPECT_TRUE(empty.isAvailable());  // no encoder needed

  SyntheticParakeetModels v3(AsrModelVersion::v3, ParakeetScript(8192), {{1, "a"}});
  AsrManager manager(ASRConfig::defaultConfig(), v3.asrModels());
  EXPECT_FALSE(manager.melChunkContext());
  EXPECT_TRUE(manager.isAvailable());
  AsrModels withoutEncoder = v3.asrModels();
  withoutEncoder.encoder.reset();
  manager.loadModels(withoutEncoder);
  EXPECT_FALSE(manager.isAvailable());

  EXPECT_TRUE(AsrManager(ASRConfig({.melChunkContext = true}), v3.asrModels()).melChunkContext());
}

TEST(AsrManagerState, WorkerClonesShareTheModelsAndCleanupKeepsTheVocabulary) {
  SyntheticParakeetModels models(AsrModelVersion::v3, ParakeetScript(8192), {{1, "a"}});
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  const auto clone = manager.makeWorkerClone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->decoderModel(), manager.decoderModel());
  EXPECT_EQ(clone->encoderModel(), manager.encoderModel());
  EXPECT_EQ(models.decoderProgram().loadCount(), 1);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.asrModels(), std::nullopt);
  EXPECT_EQ(manager.vocabulary()->at(1), "a");
  EXPECT_TRUE(clone->isAvailable());
}

TEST(AsrManagerState, OnlyAnExplicitLoadIsLogged) {
  SyntheticParakeetModels models(AsrModelVersion::v3, ParakeetScript(8192), {{1, "a"}});
  // Load lines go to the system log at info level; mirror it to standard
  // error for the test.
  ::openlog("asr-manager-test", LOG_PERROR, LOG_USER);
  std::unique_ptr<AsrManager> clone;
  const std::string silent = captureStderr([&] {
    AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
    clone = manager.makeWorkerClone();
  });
  AsrManager loaded;
  const std::string loud = captureStderr([&] { loaded.loadModels(models.asrModels()); });
  ::openlog(nullptr, 0, LOG_USER);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(silent.find("AsrManager"), std::string::npos) << silent;
  EXPECT_NE(loud.find("Loading AsrManager with provided models"), std::string::npos) << loud;
  EXPECT_NE(loud.find("AsrManager loaded successfully with provided models"), std::string::npos) << loud;
}

TEST(AsrManagerState, ProgressSessionIsOpenFromTheStart) {
  AsrManager manager;
  manager.progressEmitter().report(0.25);
  AsyncStream<double> stream = manager.transcriptionProgressStream();
  manager.progressEmitter().finishSession();
  std::vector<double> values;
  for (double value : stream) values.push_back(value);
  EXPECT_EQ(values, (std::vector<double>{0.25, 1.0}));
}

TEST(AsrManagerPipeline, FrameAlignment) {
  struct Case {
    std::size_t count;
    bool allow;
    int length;
  } cases[] = {{1000, true, 1280},     {1280, true, 1280},     {1000, false, 1000},
               {239400, true, 239400}, {239361, true, 239361}, {0, true, 0}};
  for (const Case& c : cases) {
    const FrameAlignedAudio aligned = AsrManager::frameAlignedAudio(std::vector<float>(c.count, 0.5f), c.allow);
    EXPECT_EQ(aligned.frameAlignedLength, c.length) << c.count;
    ASSERT_EQ(aligned.samples.size(), std::max<std::size_t>(c.count, static_cast<std::size_t>(c.length)));
    if (c.count > 0) {
      EXPECT_EQ(aligned.samples[c.count - 1], 0.5f);
    }
    if (static_cast<std::size_t>(c.length) > c.count) {
      EXPECT_EQ(aligned.samples.back(), 0.0f);
    }
  }
}

// Token ids and pieces shared by the transcription tests.
TokenVocabulary wordsVocabulary() {
  return {{10, kMark + "the"}, {11, kMark + "quick"}, {12, kMark + "bro"},   {13, "wn"},
          {14, kMark + "fox"}, {15, kMark + "um"},    {16, kMark + "brown"}, {7883, ","}};
}

ParakeetScript wordsScript(int blank) {
  ParakeetScript script(blank);
  for (int token : {10, 11, 12, 13, 14, 15, 16}) script.on(token, {token, 0.8f, 1});
  if (blank > 7883) script.on(99, {7883, 0.6f, 1});
  return script;
}

class SingleWindow : public testing::TestWithParam<AsrModelVersion> {};

INSTANTIATE_TEST_SUITE_P(EveryVersion, SingleWindow,
                         testing::Values(AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                         AsrModelVersion::tdtJa),
                         [](const auto& info) { return std::string(toString(info.param)); });

// The default configuration carries the v3 blank id and hidden size; every
// version must still decode with its own, and a language hint is harmless.
TEST_P(SingleWindow, TranscribesTheScriptWithTimings) {
  const AsrModelVersion version = GetParam();
  SyntheticParakeetModels models(version, wordsScript(blankId(version)), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  std::vector<float> audio = audioForFrameCodes(codesAt({{2, 10}, {5, 12}, {6, 13}, {9, 14}}), 0);
  audio.resize(16000, 0.0f);

  for (std::optional<Language> language : {std::optional<Language>(), std::optional<Language>(Language::english)}) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers(version));
    const ASRResult result = manager.transcribeWithState(audio, state, language);
    EXPECT_EQ(result.text, "the brown fox");
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), 4u);
    EXPECT_EQ((*result.tokenTimings)[1].token, " bro");
    // One frame of emission delay: the token at frame 5 starts at 0.32 s.
    EXPECT_NEAR((*result.tokenTimings)[1].startTime, 0.32, 1e-9);
    EXPECT_NEAR(result.confidence, 0.8f, 1e-6);
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
    EXPECT_GE(result.processingTime, 0.0);
    EXPECT_GT(predictorRuns(state), 0);
  }
  // 16000 samples are padded to whole frames (16640) and then to one window.
  EXPECT_EQ(audioLengths(models), (std::vector<int>{16640, 16640}));
  EXPECT_EQ(models.preprocessorProgram().calls()[0].inputs.multiArray("audio_signal").shape(), (ml::Shape{1, 240000}));
}

TEST(AsrManagerPipeline, DefaultAudioLengthAndFramesComeFromTheSamples) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  // 16000 samples are 13 frames: a token in them is decoded, one just past them is not.
  const std::vector<float> audio = audioForFrameCodes(codesAt({{10, 10}, {13, 11}}), 240000);
  TdtDecoderState state = TdtDecoderState::make(2);
  WindowInferenceOptions options;
  options.originalLength = 16000;
  options.isLastChunk = true;
  WindowInferenceResult result = manager.executeMLInferenceWithTimings(audio, state, options);
  EXPECT_EQ(result.hypothesis.ySequence, std::vector<int>{10});
  EXPECT_EQ(result.encoderSequenceLength, 13);

  state = TdtDecoderState::make(2);
  result = manager.executeMLInferenceWithTimings(audio, state, {.isLastChunk = true});
  EXPECT_EQ(result.hypothesis.ySequence, (std::vector<int>{10, 11}));
  EXPECT_EQ(result.encoderSequenceLength, 188);
  EXPECT_EQ(audioLengths(models), (std::vector<int>{16000, 240000}));
}

TEST(AsrManagerPipeline, CancelledBeforeThePreprocessorRunsNothingAndReturnsTheArray) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  const MLArrayCache::CacheKey key{{1, 240000}, ml::DataType::float32};
  const std::size_t cached = sharedMLArrayCache().cachedCount(key);
  std::stop_source stop;
  stop.request_stop();
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_THROW(manager.executeMLInferenceWithTimings(std::vector<float>(240000, 0.0f), state, {}, stop.get_token()),
               CancellationError);
  EXPECT_EQ(models.preprocessorProgram().callCount(), 0);
  EXPECT_EQ(sharedMLArrayCache().cachedCount(key), cached);
}

TEST(AsrManagerPipeline, FrontEndFailuresNameTheProblemAndReturnTheArray) {
  const MLArrayCache::CacheKey key{{1, 240000}, ml::DataType::float32};
  for (const std::string omitted : {"encoder", "encoder_length"}) {
    SyntheticParakeetModels models(AsrModelVersion::v2, wordsScript(1024), wordsVocabulary());
    models.encoderProgram()->omitOutput(omitted);
    AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
    const std::size_t cached = sharedMLArrayCache().cachedCount(key);
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
      manager.executeMLInferenceWithTimings(std::vector<float>(240000, 0.0f), state);
      ADD_FAILURE() << "no error for " << omitted;
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(error.what(), "Model encoder.mlmodelc: the prediction did not produce output '" + omitted + "'");
    }
    EXPECT_EQ(sharedMLArrayCache().cachedCount(key), cached);
  }

  AsrManager empty;
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_THROW(empty.executeMLInferenceWithTimings(std::vector<float>(1280, 0.0f), state), ASRError);
}

TEST(AsrManagerPipeline, EncoderLengthThatIsNoIntegerFailsTheWindow) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  test_support::TemporaryDirectory folder;
  const struct {
    float length;
    std::string message;
  } cases[] = {{std::numeric_limits<float>::quiet_NaN(), "Invalid encoder output length: nan"},
               {1e12f, "Invalid encoder output length: 999999995904.0"}};
  for (const auto& c : cases) {
    // The real encoder's output with a float length in place of its own.
    auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
        *models.encoderProgram()->description(""),
        [&models, length = c.length](const ml::FeatureProvider& inputs, test_support::ml::CallContext&) {
          const ml::DictionaryFeatureProvider out = models.encoder()->prediction(ml::DictionaryFeatureProvider{
              {"mel", *inputs.featureValue("mel")}, {"mel_length", *inputs.featureValue("mel_length")}});
          test_support::ml::Outputs outputs(out.features().begin(), out.features().end());
          outputs.insert_or_assign("encoder_length", test_support::ml::makeFloatArray({1}, {length}));
          return outputs;
        });
    test_support::ml::ScopedModelRegistration registration("encoder-with-float-length", program);
    AsrModels set = models.asrModels();
    set.encoder = ml::Model::load(
        test_support::ml::writeBundle(folder.path(), "FloatLength.mlmodelc", "encoder-with-float-length"));
    AsrManager manager(ASRConfig::defaultConfig(), set);
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
      manager.executeMLInferenceWithTimings(audioForFrameCodes(codesAt({{3, 14}})), state);
      ADD_FAILURE() << "no error for " << c.length;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(error.payload(), c.message);
    }
  }
}

TEST(AsrManagerPipeline, EncoderInputsComeFromEitherProviderOrTheErrorListsBoth) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  test_support::TemporaryDirectory folder;
  auto makeEncoder = [&](const std::string& name, std::vector<std::string> extraInputs) {
    ml::ModelDescription description = *models.encoderProgram()->description("");
    for (const std::string& input : extraInputs)
      description.inputs.push_back(ml::FeatureDescription::array(input, {}, ml::DataType::float32));
    auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
        description, [&models](const ml::FeatureProvider& inputs, test_support::ml::CallContext&) {
          const ml::DictionaryFeatureProvider out = models.encoder()->prediction(ml::DictionaryFeatureProvider{
              {"mel", *inputs.featureValue("mel")}, {"mel_length", *inputs.featureValue("mel_length")}});
          return test_support::ml::Outputs(out.features().begin(), out.features().end());
        });
    test_support::ml::registerModel(name, program);
    return ml::Model::load(test_support::ml::writeBundle(folder.path(), name + ".mlmodelc", name));
  };

  AsrModels withFallback = models.asrModels();
  withFallback.encoder = makeEncoder("encoder-with-fallback", {"audio_signal"});
  AsrManager manager(ASRConfig::defaultConfig(), withFallback);
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto result = manager.executeMLInferenceWithTimings(audioForFrameCodes(codesAt({{3, 14}})), state);
  EXPECT_EQ(result.hypothesis.ySequence, std::vector<int>{14});

  AsrModels missing = models.asrModels();
  missing.encoder = makeEncoder("encoder-with-mystery", {"mystery"});
  manager.loadModels(missing);
  try {
    manager.executeMLInferenceWithTimings(std::vector<float>(240000, 0.0f), state);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.payload(),
              "Missing required encoder input: mystery. Available inputs: mel, mel_length, fallback inputs: "
              "audio_length, audio_signal");
  }
  test_support::ml::unregisterModel("encoder-with-fallback");
  test_support::ml::unregisterModel("encoder-with-mystery");
}

TEST(AsrManagerTranscription, ConcurrentTranscriptionsOnOneManagerKeepTheirOwnState) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  const std::vector<float> first = audioForFrameCodes(codesAt({{2, 10}, {4, 11}}), 16000);
  const std::vector<float> second = audioForFrameCodes(codesAt({{3, 14}}), 16000);
  std::vector<std::string> texts(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      threads.emplace_back([&, i] {
        TdtDecoderState state = TdtDecoderState::make(2);
        texts[i] = manager.transcribeWithState(i % 2 == 0 ? first : second, state).text;
      });
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], i % 2 == 0 ? "the quick" : "fox") << i;
}

TEST(AsrManagerTranscription, RefusesWhatItCannotDecode) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  TdtDecoderState state = TdtDecoderState::make(2);

  AsrManager empty;
  try {
    empty.transcribeWithState(std::vector<float>(16000, 0.0f), state);
    ADD_FAILURE();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
  }
  try {
    manager.transcribeWithState(std::vector<float>(4799, 0.0f), state);
    ADD_FAILURE();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
  }
  try {
    manager.transcribeChunk(std::vector<float>(240001, 0.0f), state, {}, std::nullopt, 0, false);
    ADD_FAILURE();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_NE(std::string(error.what()).find("240000"), std::string::npos) << error.what();
  }
  EXPECT_EQ(models.preprocessorProgram().callCount(), 0);
  EXPECT_EQ(predictorRuns(state), 0);
  // Longer audio goes to the window processor, which leaves the state alone.
  EXPECT_EQ(manager.transcribeWithState(std::vector<float>(240001, 0.0f), state).text, "");
  EXPECT_EQ(models.preprocessorProgram().callCount(), 2);
  EXPECT_EQ(predictorRuns(state), 0);
}

TEST(AsrManagerTranscription, WindowLengthsAndDuration) {
  SyntheticParakeetModels models(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary());
  AsrManager manager(ASRConfig::defaultConfig(), models.asrModels());
  for (std::size_t count : {4800u, 239500u, 240000u}) {
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_DOUBLE_EQ(manager.transcribeWithState(std::vector<float>(count, 0.0f), state).duration,
                     static_cast<double>(count) / 16000);
  }
  EXPECT_EQ(audioLengths(models), (std::vector<int>{5120, 239500, 240000}));
}

TEST(AsrManagerWordPieces, SeamRulesOnPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(AsrManager::trailingWordStartIndex(Pieces{kMark + "hel", "lo"}), std::nullopt);
  EXPECT_EQ(AsrManager::trailingWordStartIndex(Pieces{kMark + "a", kMark + "b", "c"}), 1);
  EXPECT_EQ(AsrManager::trailingWordStartIndex(Pieces{"x", "y"}), std::nullopt);
  EXPECT_EQ(AsrManager::trailingWordStartIndex(Pieces{"x", " y"}), 1);

  EXPECT_EQ(AsrManager::firstWordPieces(Pieces{kMark + ",", kMark + "Hi", "there", "!", kMark + "you"}),
            (Pieces{kMark + "Hi", "there"}));
  EXPECT_EQ(AsrManager::firstWordPieces(Pieces{"a", "b"}), Pieces{});
  EXPECT_EQ(AsrManager::firstWordPieces(Pieces{}), Pieces{});
  EXPECT_EQ(AsrManager::firstWordPieces(Pieces{kMark, "x", "", "y", kMark + "z"}), (Pieces{kMark, "x", "", "y"}));

  EXPECT_TRUE(AsrManager::isPunctuationPiece(kMark + "."));
  EXPECT_TRUE(AsrManager::isPunctuationPiece("\xC2\xBF"));  // inverted question mark
  EXPECT_FALSE(AsrManager::isPunctuationPiece(kMark));
  EXPECT_FALSE(AsrManager::isPunctuationPiece("a."));

  EXPECT_EQ(AsrManager::wordCore(Pieces{kMark + "Don", "'", "t"}), "dont");
  EXPECT_EQ(AsrManager::wordCore(Pieces{kMark + "\xC3\x89t\xC3\xA9", "2!"}),
            "\xC3\xA9t\xC3\xA9"
            "2");
}

// A stream whose committed tokens are "the quick bro" at global frames 100,
// 105 and 110; the final window starts at global frame 100.
class StreamingWindow : public testing::Test {
 protected:
  StreamingWindow()
      : models_(AsrModelVersion::v3, wordsScript(8192), wordsVocabulary()),
        manager_(ASRConfig::defaultConfig(), models_.asrModels()) {}

  ChunkTranscription run(std::initializer_list<std::pair<int, int>> windowCodes, std::vector<int> previous,
                         std::optional<std::vector<int>> frames, bool isLast = true, int offset = 100) {
    const std::vector<float> audio = audioForFrameCodes(codesAt(windowCodes), 240000);
    std::optional<std::span<const int>> frameSpan;
    if (frames) frameSpan = *frames;
    return manager_.transcribeChunk(audio, state_, previous, frameSpan, offset, isLast);
  }

  // Carries the state of an earlier window that emitted many tokens, and
  // returns the predictor runs it has seen.
  int carryState() {
    state_ = TdtDecoderState::make(2);
    std::vector<int> codes(60, 10);
    const std::vector<float> audio = audioForFrameCodes(codes, 240000);
    manager_.transcribeChunk(audio, state_, {}, std::nullopt, 0, false);
    return predictorRuns(state_);
  }

  SyntheticParakeetModels models_;
  AsrManager manager_;
  TdtDecoderState state_ = TdtDecoderState::make(2);
  const std::vector<int> committed_{10, 11, 12};
  const std::vector<int> committedFrames_{100, 105, 110};
};

TEST_F(StreamingWindow, OnlyTheFirstWindowIsFrameAligned) {
  manager_.transcribeChunk(std::vector<float>(1000, 0.0f), state_, {}, std::nullopt, 0, false);
  const std::vector<int> previous{10};
  manager_.transcribeChunk(std::vector<float>(1000, 0.0f), state_, previous, std::nullopt, 0, false);
  EXPECT_EQ(audioLengths(models_), (std::vector<int>{1280, 1000}));
}

TEST_F(StreamingWindow, PlainWindowCarriesTheStateAndRemovesTheRepeat) {
  const int carried = carryState();
  ASSERT_GT(carried, 50);
  // A carried state resumes past the decoder's overlap of 25 frames.
  const ChunkTranscription result =
      run({{25, 10}, {30, 11}, {35, 12}, {36, 13}}, {10, 11}, std::vector<int>{125, 130}, false);
  EXPECT_EQ(result.tokens, (std::vector<int>{12, 13}));
  EXPECT_EQ(result.timestamps, (std::vector<int>{35, 36}));
  EXPECT_EQ(result.confidences.size(), 2u);
  EXPECT_EQ(result.droppedPreviousTokens, 0);
  EXPECT_EQ(result.encoderSequenceLength, 188);
  EXPECT_GT(predictorRuns(state_), carried);
}

TEST_F(StreamingWindow, FinalWindowReplacesAnUnfinishedTrailingWord) {
  const int carried = carryState();
  // "um" lies exactly on the cutoff (anchor 110 - offset 100 - 5): it must not come back.
  const ChunkTranscription result = run({{0, 10}, {5, 15}, {10, 12}, {11, 13}, {20, 14}}, committed_, committedFrames_);
  EXPECT_EQ(result.tokens, (std::vector<int>{12, 13, 14}));
  EXPECT_EQ(result.timestamps, (std::vector<int>{10, 11, 20}));
  EXPECT_EQ(result.droppedPreviousTokens, 1);
  EXPECT_LT(predictorRuns(state_), carried);  // decoded from a fresh state
  EXPECT_EQ(manager_.convertTokensToText(std::vector<int>{10, 11, 12, 13, 14}), "the quick brown fox");
}

TEST_F(StreamingWindow, FinalWindowDropsTheRepeatOfACompleteTrailingWord) {
  const ChunkTranscription result =
      run({{0, 10}, {5, 11}, {12, 16}, {20, 14}}, {10, 11, 16}, std::vector<int>{100, 105, 110});
  EXPECT_EQ(result.tokens, std::vector<int>{14});
  EXPECT_EQ(result.timestamps, std::vector<int>{20});
  EXPECT_EQ(result.confidences.size(), 1u);
  EXPECT_EQ(result.droppedPreviousTokens, 0);
}

TEST_F(StreamingWindow, FinalWindowPunctuationAtTheSeam) {
  struct Case {
    int punctuationFrame;
    std::vector<int> tokens;
  } cases[] = {
      {8, {12, 13, 14}},         // at or before the anchor: dropped
      {11, {7883, 12, 13, 14}},  // after it, and more than 5 frames after the last kept token: kept
  };
  for (const Case& c : cases) {
    const ChunkTranscription result =
        run({{c.punctuationFrame, 99}, {12, 12}, {13, 13}, {20, 14}}, committed_, committedFrames_);
    EXPECT_EQ(result.tokens, c.tokens) << c.punctuationFrame;
    EXPECT_EQ(result.droppedPreviousTokens, 1);
  }
}

TEST_F(StreamingWindow, FinalWindowWithoutAWordAnchorUsesTheLastCommittedFrame) {
  struct Case {
    std::vector<int> previous;
    std::vector<int> frames;
  } cases[] = {
      {{12, 13}, {110, 111}},      // one word only: no trailing word to re-decode
      {{10, 12, 13}, {105, 111}},  // frames missing: no word positions
  };
  for (const Case& c : cases) {
    const int carried = carryState();
    // Anchor 111 gives the cutoff 6: frames up to 6 stay silent, the repeat of "bro wn" is removed.
    const ChunkTranscription result = run({{6, 15}, {10, 12}, {11, 13}, {20, 14}}, c.previous, c.frames);
    EXPECT_EQ(result.tokens, std::vector<int>{14}) << c.previous.size();
    EXPECT_EQ(result.timestamps, std::vector<int>{20});
    EXPECT_EQ(result.droppedPreviousTokens, 0);
    EXPECT_LT(predictorRuns(state_), carried);
  }
}

}  // namespace
}  // namespace kestrelvox
