// Warm-up, the shared model set and the variant download of the multilingual
// recognizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_test_peer.h"
#include "kestrelvox/download/download_error.h"
#include "platform/ml/ml_error.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_multilingual.h"

namespace kestrelvox {
namespace multilingual_shared_test {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace ids = test_support::streaming::multilingual_ids;
using Manager = StreamingNemotronMultilingualAsrManager;
using Peer = StreamingNemotronMultilingualAsrManagerTestPeer;
using Kit = test_support::streaming::SyntheticMultilingualModels;
using test_support::captureLog;
using test_support::process::ScopedEnvironmentVariable;
using test_support::streaming::MultilingualInstall;
using test_support::streaming::MultilingualLayout;
using test_support::streaming::StreamingScript;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

MultilingualInstall bundles(std::vector<std::string> names, std::vector<std::string> packages = {}) {
  return MultilingualInstall{std::move(names), std::move(packages)};
}

std::set<std::string> inputNames(const test_support::ml::RecordedCall& call) {
  const std::set<std::string> names = call.inputs.featureNames();
  return names;
}

class MultilingualWarmupTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable speculative{"KESTRELVOX_ENABLE_SMART_SPECULATIVE", std::nullopt};
  ScopedEnvironmentVariable batchedUnits{"KESTRELVOX_JOINT_BATCHED_CU", std::nullopt};
  test_support::TemporaryDirectory root;
  Kit kit{StreamingScript(ids::kBlank)};

  fs::path folder(const std::string& name, const MultilingualInstall& what) const { return kit.install(root / name, what); }
  void resetPrograms() const {
    for (const std::string& role : Kit::roles()) {
      if (kit.hasModel(role)) kit.program(role).reset();
    }
  }
  int calls(const std::string& role) const { return kit.program(role).callCount(); }
};

TEST_F(MultilingualWarmupTest, RunsEachLoadedModelOnceInTheOrderOfPreference) {
  struct Case {
    std::string name;
    std::vector<std::string> bundles;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"minimal", {Kit::encoderRole}, {Kit::encoderRole}},
      {"b1", {Kit::encoderRole, Kit::decoderJointRole}, {Kit::encoderRole, Kit::decoderJointRole}},
      // B3 is never warmed up.
      {"b3", {Kit::encoderRole, Kit::decoderJointNoEncProjRole}, {Kit::encoderRole}},
      {"pair",
       {Kit::encoderRole, Kit::decoderRole, Kit::jointRole, Kit::jointBatchedRole},
       {Kit::encoderRole, Kit::decoderRole, Kit::jointRole, Kit::jointBatchedRole}},
  };
  for (const Case& test : cases) {
    const fs::path path = folder(test.name, bundles(test.bundles));
    resetPrograms();
    Manager manager;
    const std::string log = captureLog([&] { manager.loadModels(path); });
    for (const std::string& role : Kit::roles()) {
      if (!kit.hasModel(role)) continue;
      const bool expected = std::find(test.ran.begin(), test.ran.end(), role) != test.ran.end();
      EXPECT_EQ(calls(role), expected ? 1 : 0) << test.name << " " << role;
    }
    EXPECT_TRUE(contains(log, "Model warm-up complete")) << test.name;
  }

  // The encoder's dummy inputs, with the recognizer's own caches and prompt.
  const std::vector<test_support::ml::RecordedCall> encoderCalls = kit.program(Kit::encoderRole).calls();
  ASSERT_EQ(encoderCalls.size(), 1u);
  EXPECT_EQ(inputNames(encoderCalls[0]), (std::set<std::string>{"mel", "mel_length", "cache_channel", "cache_time",
                                                                 "cache_len", "prompt_id"}));
  EXPECT_EQ(encoderCalls[0].inputs.multiArray("mel").shape(), (ml::Shape{1, 128, 121}));
  EXPECT_EQ(encoderCalls[0].values.at("mel_length"), std::vector<double>{121});
  EXPECT_EQ(encoderCalls[0].values.at("prompt_id"), std::vector<double>{100});

  const std::vector<test_support::ml::RecordedCall> batched = kit.program(Kit::jointBatchedRole).calls();
  ASSERT_EQ(batched.size(), 1u);
  EXPECT_EQ(batched[0].inputs.multiArray("encoder_proj").shape(), (ml::Shape{1, 8, 640}));
  EXPECT_EQ(batched[0].inputs.multiArray("decoder").shape(), (ml::Shape{1, 640, 1}));
  // The joint gets zeros in place of the decoder's output.
  const std::vector<test_support::ml::RecordedCall> joint = kit.program(Kit::jointRole).calls();
  ASSERT_EQ(joint.size(), 1u);
  EXPECT_EQ(joint[0].values.at("decoder"), std::vector<double>(640, 0.0));
}

TEST_F(MultilingualWarmupTest, B2HeldBesideB1RunsAloneAndFailuresNeverStopTheWarmUp) {
  Manager manager;
  manager.loadModels(folder("b1", bundles({Kit::encoderRole, Kit::decoderJointRole})));
  resetPrograms();
  manager.loadModels(folder("b2", bundles({Kit::encoderRole, Kit::decoderJointArgmaxRole})));
  ASSERT_TRUE(Peer::model(manager, "decoder_joint").has_value());
  EXPECT_EQ(calls(Kit::decoderJointArgmaxRole), 1);
  EXPECT_EQ(calls(Kit::decoderJointRole), 0);

  // A failing encoder and decoder: the joint still runs on zeros and the
  // warm-up still completes.
  const fs::path pair = folder("pair", bundles({Kit::encoderRole, Kit::decoderRole, Kit::jointRole}));
  resetPrograms();
  kit.program(Kit::encoderRole).failOnCall(1);
  kit.program(Kit::decoderRole).failOnCall(1);
  Manager failing;
  const std::string log = captureLog([&] { failing.loadModels(pair); });
  EXPECT_EQ(calls(Kit::decoderRole), 1);
  EXPECT_EQ(calls(Kit::jointRole), 1);
  EXPECT_TRUE(contains(log, "Model warm-up complete")) << log;
  EXPECT_TRUE(contains(log, "Nemotron multilingual models loaded successfully")) << log;
}

TEST_F(MultilingualWarmupTest, LeavesTheCachesAndStatesAsTheResetMadeThem) {
  Manager manager;
  manager.loadModels(folder("all", bundles({Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                            Kit::decoderJointArgmaxRole, Kit::jointBatchedRole})));
  for (const char* name : {"cacheChannel", "cacheTime", "hState", "cState"}) {
    const std::vector<double> values = Peer::array(manager, name).toDoubleVector();
    EXPECT_EQ(values, std::vector<double>(values.size(), 0.0)) << name;
  }
  EXPECT_EQ(Peer::array(manager, "cacheLen").toDoubleVector(), std::vector<double>{1});
  EXPECT_EQ(Peer::lastToken(manager), ids::kBlank);
}

// ---- the shared model set ----

class MultilingualSharedSetTest : public MultilingualWarmupTest {};

TEST_F(MultilingualSharedSetTest, PreloadKeepsOneFusedModelAndChecksTheDecodePath) {
  const std::string b1 = Kit::decoderJointRole, b2 = Kit::decoderJointArgmaxRole, b3 = Kit::decoderJointNoEncProjRole;
  const std::string enc = Kit::encoderRole, dec = Kit::decoderRole, joint = Kit::jointRole,
                    batched = Kit::jointBatchedRole;
  struct Case {
    std::string name;
    std::vector<std::string> bundles;
    std::vector<std::string> loaded;  // empty: the preload fails
    std::string message;              // a log line, or the failure's text
  };
  const std::vector<Case> cases = {
      {"all-fused", {enc, b2, b1, b3}, {"encoder", "decoder_joint_argmax"}, ""},
      {"lean", {enc, b1}, {"encoder", "decoder_joint"}, "Lean B1 ship: bare decoder/joint omitted"},
      {"pair", {enc, dec, joint}, {"encoder", "decoder", "joint"}, ""},
      {"batched-without-joint", {enc, b1, dec, batched}, {}, "Smart-spec asset joint_noencproj_batched present"},
      {"decoder-only", {enc, dec, batched}, {}, "No decode path in "},
  };
  for (const Case& test : cases) {
    const fs::path path = folder(test.name, bundles(test.bundles));
    std::optional<SharedNemotronMultilingualModels> models;
    std::string failure;
    const std::string log = captureLog([&] {
      try {
        models = Manager::preloadShared(path);
      } catch (const ASRError& error) {
        failure = error.what();
      }
    });
    if (test.loaded.empty()) {
      EXPECT_FALSE(models.has_value()) << test.name;
      EXPECT_TRUE(contains(failure, test.message)) << test.name << ": " << failure;
      continue;
    }
    ASSERT_TRUE(models.has_value()) << test.name << ": " << failure;
    std::vector<std::string> loaded = {"encoder"};
    const std::vector<std::pair<std::string, const std::optional<ml::Model>*>> optional = {
        {"decoder", &models->decoder},
        {"joint", &models->joint},
        {"decoder_joint", &models->decoderJoint},
        {"decoder_joint_argmax", &models->decoderJointArgmax},
        {"decoder_joint_noencproj", &models->decoderJointNoEncProj},
        {"joint_noencproj_batched", &models->jointNoEncProjBatched}};
    for (const auto& [name, model] : optional) {
      if (model->has_value()) loaded.push_back(name);
    }
    std::sort(loaded.begin(), loaded.end());
    std::vector<std::string> expected = test.loaded;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(loaded, expected) << test.name;
    EXPECT_EQ(contains(log, "Lean B1 ship"), test.name != "pair") << test.name << "\n" << log;
    EXPECT_TRUE(contains(log, "Shared models preload complete \u2014 ready for N consumers")) << test.name;
    EXPECT_TRUE(contains(log, "Loaded multilingual config: 1120ms chunks, vocab=32, 128 prompts")) << log;
    EXPECT_EQ(models->config.blankIdx, ids::kBlank);
    EXPECT_EQ(models->mlConfiguration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  }
}

TEST_F(MultilingualSharedSetTest, PackagesAreCompiledWithoutWritingIntoTheFolderAndBrokenBundlesFail) {
  const fs::path packaged = folder("packaged", bundles({Kit::decoderJointRole}, {Kit::encoderRole}));
  const auto listing = [&] {
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(packaged)) entries.insert(entry.path());
    return entries;
  };
  const std::set<fs::path> before = listing();
  std::string log;
  log = captureLog([&] {
    const SharedNemotronMultilingualModels models = Manager::preloadShared(packaged);
    EXPECT_TRUE(models.decoderJoint.has_value());
  });
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(contains(log, "Loaded shared decoder_joint.mlmodelc")) << log;

  const fs::path missing = folder("no-encoder", bundles({Kit::decoderJointRole}));
  try {
    Manager::preloadShared(missing);
    ADD_FAILURE() << "preloaded without an encoder";
  } catch (const ASRError& error) {
    EXPECT_TRUE(contains(error.what(), "Neither encoder.mlmodelc nor encoder.mlpackage found in " + missing.string()));
  }
  const fs::path noMetadata = kit.install(root / "no-metadata", MultilingualInstall{{Kit::encoderRole}, {}, false});
  EXPECT_THROW(Manager::preloadShared(noMetadata), ASRError);

  // A present optional bundle that cannot load fails the whole preload.
  const fs::path corrupt = folder("corrupt", bundles({Kit::encoderRole, Kit::decoderJointRole}));
  fs::remove(corrupt / "decoder_joint.mlmodelc" / "coremldata.bin");
  EXPECT_THROW(Manager::preloadShared(corrupt), ml::ModelLoadError);
}

TEST_F(MultilingualSharedSetTest, AdoptersShareTheModelsAndOwnTheirState) {
  const fs::path path = folder("all", bundles({Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                               Kit::decoderJointRole, Kit::jointBatchedRole}));
  const SharedNemotronMultilingualModels models = Manager::preloadShared(path);
  resetPrograms();
  Manager first;
  Manager second;
  first.setLanguage("de");
  const std::string log = captureLog([&] { first.loadFromShared(models); });
  second.loadFromShared(models);
  EXPECT_TRUE(contains(log, "Nemotron multilingual manager initialized from shared models (1120ms chunks).")) << log;
  EXPECT_FALSE(contains(log, "Model warm-up complete"));
  for (const std::string& role : Kit::roles()) {
    if (kit.hasModel(role)) {
      EXPECT_EQ(calls(role), 0) << role;
    }
  }
  EXPECT_EQ(first.promptId(), 100);
  EXPECT_FALSE(Peer::modelDirectory(first).has_value());
  EXPECT_TRUE(*Peer::model(first, "encoder") == models.encoder);
  EXPECT_TRUE(*Peer::model(second, "decoder_joint") == *models.decoderJoint);
  EXPECT_EQ(Peer::tokenizer(first), models.tokenizer);
  EXPECT_EQ(Peer::batchK(first), 8);
  for (const char* name : {"cacheChannel", "cacheTime", "cacheLen", "hState", "cState", "encoderStepBuf",
                           "encoderProjStepBuf", "tokenInputBuf", "tokenLenBuf"}) {
    ASSERT_TRUE(Peer::array(first, name)) << name;
    EXPECT_FALSE(Peer::array(first, name) == Peer::array(second, name)) << name;
  }
  EXPECT_EQ(Peer::array(first, "encoderProjStepBuf").shape(), (ml::Shape{1, 1, 640}));
  EXPECT_EQ(Peer::array(first, "encoderStepBuf").shape(), (ml::Shape{1, 32, 1}));
  for (const char* name : {"encoder", "decoder_joint", "joint_noencproj_batched"}) {
    ASSERT_TRUE(Peer::optionsOf(first, name).has_value()) << name;
    ASSERT_TRUE(Peer::optionsOf(second, name).has_value()) << name;
    const auto& a = Peer::optionsOf(first, name)->outputBackings();
    const auto& b = Peer::optionsOf(second, name)->outputBackings();
    ASSERT_FALSE(a.empty()) << name;
    EXPECT_FALSE(a.begin()->second == b.at(a.begin()->first)) << name;
  }
  EXPECT_NE(&*Peer::melExtractor(first)->mel, &*Peer::melExtractor(second)->mel);
}

TEST_F(MultilingualSharedSetTest, AStatefulEncoderGivesEachAdopterItsOwnStateAndAFlatBatchInputKeepsK) {
  MultilingualLayout layout;
  layout.batchInput = MultilingualLayout::BatchInput::oneDimensional;
  const Kit flat{StreamingScript(ids::kBlank), layout};
  const fs::path path = flat.install(root / "stateful", bundles({Kit::statefulEncoderRole, Kit::decoderRole,
                                                                 Kit::jointRole, Kit::jointBatchedRole}));
  std::string log;
  log = captureLog([&] {
    const SharedNemotronMultilingualModels models = Manager::preloadShared(path);
    EXPECT_TRUE(models.encoderIsStateful);
    Manager first;
    Manager second;
    first.loadFromShared(models);
    second.loadFromShared(models);
    EXPECT_EQ(Peer::batchK(first), 8);
    ASSERT_TRUE(Peer::encoderState(first).has_value());
    ASSERT_TRUE(Peer::encoderState(second).has_value());
    EXPECT_FALSE(*Peer::encoderState(first) == *Peer::encoderState(second));
  });
  EXPECT_TRUE(contains(log, "Encoder has MLState")) << log;
}

TEST_F(MultilingualSharedSetTest, TwoAdoptersTranscribeDifferentStreamsAtTheSameTime) {
  StreamingScript script(ids::kBlank);
  script.word(3, {ids::kHello}).word(4, {ids::kWorld});
  // Under the German prompt the same sounds read differently.
  script.onPrompt(20, 3, {ids::kGuten}).onPrompt(20, 3, ids::kGuten, {ids::kBlank});
  script.onPrompt(20, 4, {ids::kTag}).onPrompt(20, 4, ids::kTag, {ids::kBlank});
  Kit words{script};
  words.setCost(std::chrono::microseconds(200));
  const fs::path path = words.install(root / "words", bundles({Kit::encoderRole, Kit::decoderJointRole}));
  const SharedNemotronMultilingualModels models = Manager::preloadShared(path);

  std::vector<int> english(42, 0), german(42, 0);
  english[3] = 3;
  english[20] = 4;
  german[5] = 4;
  german[30] = 3;
  const std::vector<float> englishAudio = test_support::audio::audioForToneCodes(english, 1280);
  const std::vector<float> germanAudio = test_support::audio::audioForToneCodes(german, 1280);
  Manager first;
  Manager second;
  first.loadFromShared(models);
  second.loadFromShared(models);
  second.setLanguage("de");
  std::string firstText, secondText;
  const auto feed = [](Manager& manager, const std::vector<float>& audio, std::string& text) {
    // Chunk by chunk, so the two streams interleave.
    for (std::size_t start = 0; start < audio.size(); start += 17920) {
      manager.process(std::span<const float>(audio.data() + start, std::min<std::size_t>(17920, audio.size() - start)));
    }
    text = manager.finish();
  };
  std::thread a([&] { feed(first, englishAudio, firstText); });
  std::thread b([&] { feed(second, germanAudio, secondText); });
  a.join();
  b.join();
  EXPECT_EQ(firstText, "hello world");
  EXPECT_EQ(secondText, "Tag Guten");
  EXPECT_EQ(first.promptId(), 100);
  EXPECT_EQ(second.promptId(), 20);
}

// ---- variant download ----

TEST(MultilingualVariantTest, TheLanguageCodeChoosesTheFamily) {
  for (const char* code : {"EN", "en-US", "pt-BR", "de", "deu", "italiano"}) {
    EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
  }
  for (const char* code : {"ja", "zh-Hans", "e", "ru", ""}) {
    EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
  }
}

TEST(MultilingualVariantTest, OnlyAStrayBlankUnderAnIntegerKeyMakesTheTokenizerCorrupt) {
  test_support::TemporaryDirectory folder;
  std::ofstream(folder / "metadata.json") << R"({"vocab_size": 4, "blank_idx": 4})";
  struct Case {
    std::string tokenizer;
    bool corrupt;
  };
  const std::vector<Case> cases = {
      {R"({"0": "a", "4": "<blank>"})", false},
      {R"({"0": "<blank>", "4": "<blank>"})", true},
      {R"({"-2": "<blank>"})", true},
      {R"({"x": "<blank>", "4": "<blank>"})", false},
      {R"({"+4": "<blank>"})", false},
      {R"({"": "<blank>", " 1": "<blank>"})", false},
      {R"({"0": "<blank>", "1": 5})", false},
      {R"(["<blank>"])", false},
      {R"({"0": "<blank>")", false},
  };
  for (const Case& test : cases) {
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << test.tokenizer;
    EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "metadata.json"), test.corrupt)
        << test.tokenizer;
  }
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "missing.json", folder / "metadata.json"));
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << R"({"0": "<blank>", "4": "<blank>"})";
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json", folder / "none.json"));
}

const std::string kHubRepo = "Kestrelworks/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";

class MultilingualDownloadTest : public HubTest {
 protected:
  test_support::TemporaryDirectory source;
  test_support::TemporaryDirectory models;
  Kit kit{StreamingScript(ids::kBlank)};

  // Serves a variant holding a package besides its bundles.
  void serve(const std::string& family) {
    kit.installVariant(source.path(), family,
                       MultilingualInstall{{Kit::encoderRole, Kit::decoderJointRole}, {Kit::decoderRole}});
    hub->addFolder(kHubRepo, source.path());
  }
  std::string resolve(const std::string& path) const { return "/" + kHubRepo + "/resolve/main/" + path; }
  std::vector<std::string> fetched() const {
    std::vector<std::string> paths;
    for (const test_support::HubRequest& request : hub->requests()) {
      if (contains(request.path, "/resolve/main/")) paths.push_back(request.path);
    }
    return paths;
  }
};

TEST_F(MultilingualDownloadTest, FetchesTheBundlesOfAVariantAndThenUsesTheCache) {
  serve("latin");
  ProgressReports progress;
  fs::path variant;
  const std::string log = captureLog([&] {
    variant = Manager::downloadVariant("pt-BR", 1120, models.path(), progress.handler());
  });
  EXPECT_EQ(variant, models / "nemotron-multilingual" / "latin" / "1120ms");
  EXPECT_TRUE(contains(log, "Downloading multilingual variant latin/1120ms (.mlmodelc only)...")) << log;
  EXPECT_TRUE(fs::exists(variant / "metadata.json"));
  EXPECT_TRUE(fs::exists(variant / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(variant / "encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(variant / "decoder.mlpackage"));
  for (const std::string& path : fetched()) EXPECT_FALSE(contains(path, ".mlpackage")) << path;
  EXPECT_EQ(progress.count({0.0, DownloadPhase::listing()}), 1u);
  ASSERT_FALSE(progress.list.empty());
  const DownloadProgress last = progress.list.back();
  EXPECT_EQ(last.phase.kind, DownloadPhase::Kind::downloading);
  EXPECT_EQ(last.phase.completedFiles, last.phase.totalFiles);

  // Cached: nothing is fetched and nothing reported, even with bundles gone.
  fs::remove_all(variant / "encoder.mlmodelc");
  hub->clearRequests();
  ProgressReports again;
  const std::string cachedLog = captureLog([&] {
    EXPECT_EQ(Manager::downloadVariant("es", 1120, models.path(), again.handler()), variant);
  });
  EXPECT_TRUE(contains(cachedLog, "Using cached multilingual variant at " + variant.string())) << cachedLog;
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_TRUE(again.list.empty());
  fs::remove(variant / "tokenizer.json");
  EXPECT_EQ(Manager::downloadVariant("en", 1120, models.path()), variant);
  EXPECT_TRUE(hub->requests().empty());

  // Through to a shared set.
  fs::remove_all(models / "nemotron-multilingual");
  const SharedNemotronMultilingualModels set = Manager::downloadAndPreloadShared("de", 1120, models.path());
  EXPECT_TRUE(set.decoderJoint.has_value());
}

TEST_F(MultilingualDownloadTest, OddChunkLengthsStillNameAFolderAndTheDefaultRootIsTheDataHome) {
  test_support::TemporaryDirectory data;
  ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.path().string());
  for (const std::int64_t chunk : {std::int64_t{0}, std::int64_t{-560}}) {
    const std::string folder = std::to_string(chunk) + "ms";
    hub->addFile(kHubRepo, "multilingual/" + folder + "/metadata.json", kit.metadataJson());
    const fs::path variant = Manager::downloadVariant("ja", chunk);
    EXPECT_EQ(variant, data / "Kestrelvox" / "Models" / "nemotron-multilingual" / "multilingual" / folder);
    EXPECT_TRUE(fs::exists(variant / "metadata.json")) << folder;
  }
}

TEST_F(MultilingualDownloadTest, AFailedFreshDownloadLeavesNoMetadataSoTheNextCallResumes) {
  serve("multilingual");
  const std::string tokenizerPath = resolve("multilingual/1120ms/tokenizer.json");
  const fs::path variant = models / "nemotron-multilingual" / "multilingual" / "1120ms";
  // The tokenizer fails only once the metadata file has arrived.
  hub->handle(tokenizerPath, [&](const test_support::HubRequest&) {
    for (int i = 0; i < 500 && !fs::exists(variant / "metadata.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test_support::HubAnswer::with(404, "gone");
  });
  EXPECT_ANY_THROW(Manager::downloadVariant("ja", 1120, models.path()));
  EXPECT_FALSE(fs::exists(variant / "metadata.json"));

  std::vector<fs::path> present;
  for (const auto& entry : fs::recursive_directory_iterator(variant)) {
    if (entry.is_regular_file()) present.push_back(entry.path());
  }
  hub = nullptr;
  SetUp();
  serve("multilingual");
  EXPECT_EQ(Manager::downloadVariant("ja", 1120, models.path()), variant);
  EXPECT_TRUE(fs::exists(variant / "metadata.json"));
  EXPECT_TRUE(fs::exists(variant / "tokenizer.json"));
  for (const fs::path& file : present) {
    const std::string relative = "multilingual/1120ms/" + fs::relative(file, variant).generic_string();
    EXPECT_TRUE(hub->requestsTo(resolve(relative)).empty()) << relative;
  }
}

TEST_F(MultilingualDownloadTest, ACorruptCachedTokenizerIsFetchedAgainOrKeptWhenThatFails) {
  serve("latin");
  const fs::path variant = Manager::downloadVariant("fr", 1120, models.path());
  const fs::path tokenizer = variant / "tokenizer.json";
  const fs::path backup = variant / "tokenizer.json.corrupt";
  const std::string corrupt = R"({"0": "<blank>", "32": "<blank>"})";
  const std::string sound = kit.tokenizerJson();

  // The hub refuses the file: the cached copy stays, no error.
  std::ofstream(tokenizer, std::ios::trunc) << corrupt;
  hub->script(resolve("latin/1120ms/tokenizer.json"),
              std::vector<test_support::HubAnswer>(8, test_support::HubAnswer::with(404, "gone")));
  std::string log = captureLog([&] { EXPECT_EQ(Manager::downloadVariant("fr", 1120, models.path()), variant); });
  EXPECT_TRUE(contains(log, "Cached tokenizer.json at " + tokenizer.string() +
                                " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"))
      << log;
  EXPECT_TRUE(contains(log, "Could not re-download tokenizer.json (")) << log;
  EXPECT_TRUE(contains(log, "); keeping the cached copy")) << log;
  EXPECT_EQ(test_support::readTextFileOrEmpty(tokenizer), corrupt);
  EXPECT_FALSE(fs::exists(backup));

  // A stale backup from an earlier run is replaced and the repair succeeds.
  hub = nullptr;
  SetUp();
  serve("latin");
  std::ofstream(backup) << "stale";
  hub->clearRequests();
  log = captureLog([&] { EXPECT_EQ(Manager::downloadVariant("fr", 1120, models.path()), variant); });
  EXPECT_TRUE(contains(log, "Repaired tokenizer.json for latin/1120ms")) << log;
  EXPECT_EQ(test_support::readTextFileOrEmpty(tokenizer), sound);
  EXPECT_FALSE(fs::exists(backup));
  // Only the moved-away file was fetched again.
  EXPECT_EQ(fetched(), std::vector<std::string>{resolve("latin/1120ms/tokenizer.json")});
}

}  // namespace multilingual_shared_test
}  // namespace kestrelvox
