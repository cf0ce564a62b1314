#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_test_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ml/ml_error.h"
#include "platform/sys/json_text.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/permission_override.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_multilingual.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;
namespace ids = test_support::streaming::multilingual_ids;
using Manager = StreamingNemotronMultilingualAsrManager;
using Peer = StreamingNemotronMultilingualAsrManagerTestPeer;
using Kit = test_support::streaming::SyntheticMultilingualModels;
using test_support::captureLog;
using test_support::loggedAtWarningOrAbove;
using test_support::process::ScopedEnvironmentVariable;
using test_support::streaming::MultilingualInstall;
using test_support::streaming::MultilingualLayout;
using test_support::streaming::StreamingScript;

const char* const kComputeUnitVariables[] = {"KESTRELVOX_ENCODER_CU", "KESTRELVOX_DECODER_CU", "KESTRELVOX_JOINT_CU",
                                             "KESTRELVOX_DECODERJOINT_CU", "KESTRELVOX_JOINT_BATCHED_CU"};

// The loading switches unset for the test, whatever the environment holds.
struct CleanEnvironment {
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> variables;
  CleanEnvironment() {
    for (const char* name : kComputeUnitVariables) {
      variables.push_back(std::make_unique<ScopedEnvironmentVariable>(name, std::nullopt));
    }
    variables.push_back(
        std::make_unique<ScopedEnvironmentVariable>("KESTRELVOX_ENABLE_SMART_SPECULATIVE", std::nullopt));
  }
};

MultilingualInstall only(std::vector<std::string> bundles, std::vector<std::string> packages = {}) {
  return MultilingualInstall{std::move(bundles), std::move(packages)};
}

void editMetadata(const std::filesystem::path& folder, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json metadata = nlohmann::json::parse(std::ifstream(folder / "metadata.json"));
  edit(metadata);
  std::ofstream(folder / "metadata.json") << platform::sys::dumpJson(metadata);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::set<std::string> backedOutputs(const std::optional<ml::PredictionOptions>& options) {
  std::set<std::string> names;
  if (options) {
    for (const auto& [name, array] : options->outputBackings()) names.insert(name);
  }
  return names;
}

class MultilingualManagerTest : public ::testing::Test {
 protected:
  CleanEnvironment environment;
  test_support::TemporaryDirectory root;
  Kit kit{StreamingScript(ids::kBlank)};

  std::filesystem::path folder(const std::string& name, const MultilingualInstall& what = {}) const {
    return kit.install(root / name, what);
  }
};

TEST_F(MultilingualManagerTest, ANewRecognizerHoldsTheDefaultsAndNoModels) {
  Manager manager;
  EXPECT_EQ(manager.promptId(), 101);
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_FALSE(manager.forcedPrefixEnabled());
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{0, std::nullopt, 0}));
  for (const std::uint64_t counter : {manager.prepNanos(), manager.encNanos(), manager.decNanos()}) {
    EXPECT_EQ(counter, 0u);
  }
  for (const std::int64_t counter :
       {manager.chunkCount(), manager.vadSkipCount(), manager.specWindowsTotal(), manager.specWindowsAllBlank(),
        manager.specWindowsHitNonBlank(), manager.detectedBlankSpanCount(), manager.blankRescueCount()}) {
    EXPECT_EQ(counter, 0);
  }
  EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig());
  EXPECT_FALSE(manager.appendTerminalPunctuation());
  EXPECT_EQ(Peer::lastToken(manager), 13087);
  EXPECT_TRUE(Peer::loaded(manager).empty());
  EXPECT_EQ(manager.mlConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);

  ml::ModelConfiguration given;
  given.computeUnits = ml::ComputeUnits::cpuOnly;
  EXPECT_EQ(Manager(given).mlConfiguration().computeUnits, ml::ComputeUnits::cpuOnly);
}

TEST_F(MultilingualManagerTest, AMinimalFolderLoadsAndReportsTheSmartSpeculativeSwitch) {
  const std::filesystem::path minimal = folder("minimal", only({Kit::encoderRole}));
  const std::string missing =
      "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
  struct Case {
    std::optional<std::string> value;
    std::string line;
    bool warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, missing, false},
      {"1", missing, true},
      {"off", missing, true},
      {"No", "Smart-spec: explicitly disabled via KESTRELVOX_ENABLE_SMART_SPECULATIVE=No", false},
      {"FALSE", "Smart-spec: explicitly disabled via KESTRELVOX_ENABLE_SMART_SPECULATIVE=FALSE", false},
  };
  for (const Case& test : cases) {
    ScopedEnvironmentVariable variable("KESTRELVOX_ENABLE_SMART_SPECULATIVE", test.value);
    Manager manager;
    const std::string log = captureLog([&] { manager.loadModels(minimal); });
    const std::string name = test.value.value_or("(unset)");
    EXPECT_EQ(Peer::loaded(manager), std::vector<std::string>{"encoder"}) << name;
    for (const auto& [model, options] : Peer::options(manager)) {
      EXPECT_EQ(options->has_value(), model == "encoder") << model;
    }
    EXPECT_TRUE(contains(log, test.line)) << log;
    EXPECT_EQ(loggedAtWarningOrAbove(log, test.line), test.warning) << name << "\n" << log;
    EXPECT_TRUE(contains(log, "Loading Nemotron multilingual CoreML models from " + minimal.string() + "..."));
    EXPECT_TRUE(contains(log, "Loaded multilingual config: 1120ms chunks, vocab=32, 128 prompts, default=100"));
    EXPECT_TRUE(contains(log, "Nemotron multilingual models loaded successfully (1120ms chunks)."));
    EXPECT_EQ(Peer::modelDirectory(manager), minimal);
  }
}

TEST_F(MultilingualManagerTest, OneFusedModelLoadsPerFolderInTheOrderB2B3B1CountingOnesHeldFromBefore) {
  const std::string b1 = Kit::decoderJointRole, b2 = Kit::decoderJointArgmaxRole, b3 = Kit::decoderJointNoEncProjRole;
  struct Case {
    std::vector<std::string> fused;
    std::string loaded;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{b2, b3, b1}, b2, "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
      {{b3, b1}, b3, "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
      {{b1}, b1, "Loaded decoder_joint \u2014 using merged inner-loop path"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> bundles = {Kit::encoderRole};
    bundles.insert(bundles.end(), test.fused.begin(), test.fused.end());
    Manager manager;
    const std::string log = captureLog([&] { manager.loadModels(folder("fused-" + test.loaded, only(bundles))); });
    EXPECT_EQ(Peer::loaded(manager), (std::vector<std::string>{"encoder", test.loaded}));
    EXPECT_TRUE(contains(log, test.line)) << log;
    EXPECT_TRUE(Peer::optionsOf(manager, test.loaded).has_value());
  }

  Manager manager;
  manager.loadModels(folder("b2", only({Kit::encoderRole, b2})));
  const ml::Model first = *Peer::model(manager, b2);
  manager.loadModels(folder("b1", only({Kit::encoderRole, b1})));
  EXPECT_EQ(Peer::loaded(manager), (std::vector<std::string>{"encoder", b2}));
  EXPECT_TRUE(*Peer::model(manager, b2) == first);
}

TEST_F(MultilingualManagerTest, APackageIsCompiledOnceAndCachedBesideItOrUsedFromTheTemporaryBundle) {
  const std::string compiling = "Compiling decoder.mlpackage to .mlmodelc (first run only)...";
  const std::filesystem::path writable = folder("writable", only({Kit::encoderRole}, {Kit::decoderRole}));
  Manager first;
  const std::string firstLog = captureLog([&] { first.loadModels(writable); });
  EXPECT_TRUE(contains(firstLog, compiling)) << firstLog;
  EXPECT_TRUE(std::filesystem::exists(writable / "decoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(Peer::model(first, "decoder")->bundlePath(), writable / "decoder.mlmodelc");
  Manager second;
  EXPECT_FALSE(contains(captureLog([&] { second.loadModels(writable); }), "Compiling"));
  EXPECT_TRUE(Peer::model(second, "decoder").has_value());

  const std::filesystem::path locked = folder("locked", only({Kit::encoderRole}, {Kit::decoderRole}));
  std::filesystem::permissions(
      locked,
      std::filesystem::perms::owner_write | std::filesystem::perms::group_write | std::filesystem::perms::others_write,
      std::filesystem::perm_options::remove);
  for (int load = 0; load < 2; ++load) {
    Manager manager;
    std::string log;
    {
      test_support::WithoutPermissionOverride readOnly;
      log = captureLog([&] { manager.loadModels(locked); });
    }
    EXPECT_TRUE(contains(log, compiling)) << load << log;
    EXPECT_TRUE(loggedAtWarningOrAbove(log, "Could not cache compiled model next to .mlpackage (")) << log;
    EXPECT_TRUE(contains(log, "); using temp path.")) << log;
    const std::filesystem::path bundle = Peer::model(manager, "decoder")->bundlePath();
    EXPECT_NE(bundle.parent_path(), locked);
    EXPECT_FALSE(std::filesystem::exists(locked / "decoder.mlmodelc"));
    std::filesystem::remove_all(bundle.parent_path());
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

TEST_F(MultilingualManagerTest, AFailedLoadKeepsWhatTheStepsBeforeTheFailureWrote) {
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> makeFolder;
    std::string message;  // part of what() of the error
    std::function<void(Manager&)> check;
  };
  const auto nothingButTheFolder = [](Manager& m) {
    EXPECT_EQ(m.config(), NemotronMultilingualStreamingConfig());
    EXPECT_EQ(m.promptId(), 101);
    EXPECT_FALSE(Peer::melExtractor(m).has_value());
  };
  const auto geometry = [&](const std::string& name, nlohmann::json value, const std::string& key) {
    return Case{name,
                [this, name, key, value] {
                  const auto f = folder(name);
                  editMetadata(f, [&](nlohmann::json& m) { m[key] = value; });
                  return f;
                },
                "ASR processing failed: metadata.json: " + key, nothingButTheFolder};
  };
  const std::vector<Case> cases = {
      {"no metadata",
       [this] {
         return folder("nometa", {{Kit::encoderRole}, {}, false, true});
       },
       "ASR processing failed: metadata.json not found at " + (root / "nometa" / "metadata.json").string() +
           ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.",
       nothingButTheFolder},
      {"metadata not JSON",
       [this] {
         const auto f = folder("badmeta");
         std::ofstream(f / "metadata.json") << "{\"chunk_mel_frames\": ";
         return f;
       },
       "parse error", nothingButTheFolder},
      geometry("zero chunk", 0, "chunk_mel_frames"),
      geometry("zero bands", 0, "mel_features"),
      geometry("zero total", 0, "total_mel_frames"),
      geometry("total below cache", 4, "total_mel_frames"),
      geometry("wide blank", 4294967296LL, "blank_idx"),
      geometry("wide prompt", -4294967296LL, "default_prompt_id"),
      {"no encoder", [this] { return folder("noencoder", only({Kit::decoderRole})); },
       "ASR processing failed: Could not find encoder.mlmodelc or encoder.mlpackage in " +
           (root / "noencoder").string(),
       [](Manager& m) {
         EXPECT_EQ(m.config().vocabSize, 32);
         EXPECT_EQ(m.promptId(), 100);
         EXPECT_EQ(Peer::lastToken(m), ids::kBlank);
         ASSERT_TRUE(Peer::melExtractor(m) && Peer::prefetchMelExtractor(m));
         EXPECT_EQ(Peer::melExtractor(m)->nMels, 128);
         EXPECT_NE(Peer::melExtractor(m)->mel, Peer::prefetchMelExtractor(m)->mel);
         EXPECT_TRUE(Peer::loaded(m).empty());
       }},
      {"broken joint",
       [this] {
         const auto f = folder("brokenjoint", only({Kit::encoderRole, Kit::decoderRole, Kit::jointBatchedRole}));
         std::filesystem::create_directories(f / "joint.mlmodelc");
         return f;
       },
       "coremldata.bin",
       [](Manager& m) {
         EXPECT_EQ(Peer::loaded(m), (std::vector<std::string>{"encoder", "decoder"}));
         EXPECT_EQ(Peer::tokenizer(m), nullptr);
       }},
      {"no tokenizer",
       [this] {
         return folder("notokenizer", {{Kit::encoderRole, Kit::jointBatchedRole}, {}, true, false});
       },
       "tokenizer.json",
       [](Manager& m) {
         EXPECT_EQ(Peer::loaded(m), (std::vector<std::string>{"encoder", "joint_noencproj_batched"}));
         EXPECT_EQ(Peer::tokenizer(m), nullptr);
         EXPECT_FALSE(Peer::array(m, "hState"));
       }},
      {"state reset",
       [this] {
         const auto f = folder("badcache", only({Kit::encoderRole}));
         editMetadata(f, [](nlohmann::json& m) { m["cache_time_shape"] = {1, -2}; });
         return f;
       },
       "",
       [](Manager& m) {
         EXPECT_NE(Peer::tokenizer(m), nullptr);
         EXPECT_EQ(m.config().cacheTimeShape, (std::vector<std::int64_t>{1, -2}));
       }},
  };
  for (const Case& test : cases) {
    const std::filesystem::path f = test.makeFolder();
    Manager manager;
    try {
      manager.loadModels(f);
      ADD_FAILURE() << test.name << " loaded";
    } catch (const std::exception& error) {
      EXPECT_TRUE(contains(error.what(), test.message)) << test.name << ": " << error.what();
    }
    EXPECT_EQ(Peer::modelDirectory(manager), f) << test.name;
    test.check(manager);
    // Options, step buffers and the warmed state come only after every
    // model and the state reset.
    for (const auto& [model, options] : Peer::options(manager)) EXPECT_FALSE(options->has_value()) << test.name;
    for (const char* array : {"encoderStepBuf", "encoderProjStepBuf", "tokenInputBuf", "tokenLenBuf"}) {
      EXPECT_FALSE(Peer::array(manager, array)) << test.name << " " << array;
    }
  }
}

TEST_F(MultilingualManagerTest, ComputeUnitsComeFromTheEnvironmentAtEachCall) {
  AppLogger logger("NemotronMultilingualStreaming");
  ml::ModelConfiguration base;
  base.computeUnits = ml::ComputeUnits::cpuAndGPU;
  base.allowLowPrecisionAccumulationOnGPU = true;
  struct Case {
    std::optional<std::string> value;
    std::optional<ml::ComputeUnits> units;  // none: the base
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"cpu", ml::ComputeUnits::cpuOnly, "KESTRELVOX_ENCODER_CU=CPU \u2192 MLComputeUnits.0"},
      {"Cpu_Only", ml::ComputeUnits::cpuOnly, "KESTRELVOX_ENCODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
      {"cpu_and_ne", ml::ComputeUnits::cpuAndNeuralEngine, "KESTRELVOX_ENCODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
      {"CPU_AND_GPU", ml::ComputeUnits::cpuAndGPU, "KESTRELVOX_ENCODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
      {"all", ml::ComputeUnits::all, "KESTRELVOX_ENCODER_CU=ALL \u2192 MLComputeUnits.2"},
      {"gpu", std::nullopt, "Unknown value for KESTRELVOX_ENCODER_CU: GPU; ignoring"},
      {"", std::nullopt, "Unknown value for KESTRELVOX_ENCODER_CU: ; ignoring"},
  };
  for (const Case& test : cases) {
    ScopedEnvironmentVariable variable("KESTRELVOX_ENCODER_CU", test.value);
    ml::ModelConfiguration chosen;
    const std::string log =
        captureLog([&] { chosen = Manager::computeUnitOverride("KESTRELVOX_ENCODER_CU", base, logger); });
    const std::string name = test.value.value_or("(unset)");
    if (test.units) {
      EXPECT_EQ(chosen.computeUnits, *test.units) << name;
      EXPECT_FALSE(chosen.allowLowPrecisionAccumulationOnGPU) << name;  // nothing else of the base
    } else {
      EXPECT_EQ(chosen.computeUnits, base.computeUnits) << name;
      EXPECT_TRUE(chosen.allowLowPrecisionAccumulationOnGPU) << name;
    }
    EXPECT_TRUE(contains(log, test.line)) << log;
    EXPECT_EQ(loggedAtWarningOrAbove(log, "Unknown value"), contains(test.line, "Unknown")) << log;
  }

  // Each model reads its own variable; B3 and B1 always load with the base.
  ScopedEnvironmentVariable encoderUnits("KESTRELVOX_ENCODER_CU", "cpu_and_ne");
  ScopedEnvironmentVariable fusedUnits("KESTRELVOX_DECODERJOINT_CU", "cpu");
  ScopedEnvironmentVariable decoderUnits("KESTRELVOX_DECODER_CU", "all");
  ScopedEnvironmentVariable jointUnits("KESTRELVOX_JOINT_CU", "cpu_only");
  ScopedEnvironmentVariable batchedUnits("KESTRELVOX_JOINT_BATCHED_CU", "cpu_and_ne");
  const std::map<std::string, ml::ComputeUnits> expected = {
      {"encoder", ml::ComputeUnits::cpuAndNeuralEngine},
      {"decoder", ml::ComputeUnits::all},
      {"joint", ml::ComputeUnits::cpuOnly},
      {"decoder_joint_argmax", ml::ComputeUnits::cpuOnly},
      {"decoder_joint_noencproj", ml::ComputeUnits::cpuAndGPU},
      {"decoder_joint", ml::ComputeUnits::cpuAndGPU},
      {"joint_noencproj_batched", ml::ComputeUnits::cpuAndNeuralEngine}};
  for (const std::vector<std::string>& bundles :
       {std::vector<std::string>{Kit::encoderRole, Kit::decoderRole, Kit::jointRole, Kit::decoderJointArgmaxRole,
                                 Kit::jointBatchedRole},
        std::vector<std::string>{Kit::encoderRole, Kit::decoderJointNoEncProjRole},
        std::vector<std::string>{Kit::encoderRole, Kit::decoderJointRole}}) {
    Manager manager(base);
    manager.loadModels(folder("units-" + bundles.back(), only(bundles)));
    for (const std::string& name : Peer::loaded(manager)) {
      EXPECT_EQ(Peer::model(manager, name)->configuration().computeUnits, expected.at(name)) << name;
    }
    EXPECT_EQ(Peer::loaded(manager).size(), bundles.size());
  }
}

TEST_F(MultilingualManagerTest, TheBatchedJointsWindowComesFromItsEncoderProjInput) {
  struct Case {
    MultilingualLayout::BatchInput input;
    std::int64_t k;
  };
  for (const Case& test :
       {Case{MultilingualLayout::BatchInput::fixed, 4}, Case{MultilingualLayout::BatchInput::flexible, 8},
        Case{MultilingualLayout::BatchInput::oneDimensional, 8}}) {
    MultilingualLayout layout;
    layout.batchInput = test.input;
    layout.batchFrames = 4;
    const Kit batchKit(StreamingScript(ids::kBlank), layout);
    Manager manager;
    const std::string log = captureLog([&] {
      manager.loadModels(batchKit.install(root / ("k" + std::to_string(static_cast<int>(test.input))),
                                          only({Kit::encoderRole, Kit::jointBatchedRole})));
    });
    EXPECT_EQ(Peer::batchK(manager), test.k);
    EXPECT_EQ(contains(log, "Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"), test.k == 4);
    EXPECT_TRUE(contains(log, "Smart-spec: enabled (default-on; assets present; K=" + std::to_string(test.k) + ")"))
        << log;
    EXPECT_TRUE(contains(log, "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available"));
  }
}

TEST_F(MultilingualManagerTest, PredictionOptionsBackEveryFixedOutputThatCarriesNoState) {
  Manager manager;
  manager.loadModels(folder("all", only({Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                         Kit::decoderJointArgmaxRole, Kit::jointBatchedRole})));
  EXPECT_EQ(backedOutputs(Peer::optionsOf(manager, "encoder")), (std::set<std::string>{"encoded", "encoder_proj"}));
  EXPECT_EQ(backedOutputs(Peer::optionsOf(manager, "decoder")), std::set<std::string>{"decoder_out"});
  EXPECT_EQ(backedOutputs(Peer::optionsOf(manager, "joint")), std::set<std::string>{"logits"});
  EXPECT_EQ(backedOutputs(Peer::optionsOf(manager, "decoder_joint_argmax")), std::set<std::string>{"token_id"});
  const ml::MultiArray logits = Peer::optionsOf(manager, "joint_noencproj_batched")->outputBackings().at("logits");
  EXPECT_EQ(logits.shape(), (ml::Shape{1, 8, 1, 33}));
  EXPECT_EQ(logits.dataType(), ml::DataType::float32);

  // Outputs that all carry state, have no array constraint, or have no
  // fixed shape leave nothing to back.
  const auto optionsFor = [](std::vector<ml::FeatureDescription> outputs) {
    ml::ModelDescription description;
    description.inputs = {ml::FeatureDescription::array("x", {1}, ml::DataType::float32)};
    description.outputs = std::move(outputs);
    auto program = std::make_shared<test_support::ml::ProgrammaticModel>(
        description, [](const ml::FeatureProvider&, auto&) { return test_support::ml::Outputs{}; });
    test_support::ml::ScopedModelRegistration registration("multilingual-options", program);
    test_support::TemporaryDirectory bundles;
    return Manager::makePredictionOptions(
        ml::Model::load(test_support::ml::writeBundle(bundles.path(), "m.mlmodelc", "multilingual-options")));
  };
  EXPECT_FALSE(optionsFor({ml::FeatureDescription::array("h_out", {2, 1, 16}, ml::DataType::float32),
                           ml::FeatureDescription::array("cache_len_out", {1}, ml::DataType::int32),
                           ml::FeatureDescription::array("mel_cache_out", {1, 128, 9}, ml::DataType::float32)}));
  EXPECT_FALSE(optionsFor({ml::FeatureDescription::scalar("score", ml::FeatureType::double_)}));
  EXPECT_FALSE(optionsFor({ml::FeatureDescription::array("logits", {1, -1, 33}, ml::DataType::float32),
                           ml::FeatureDescription::array("any", {}, ml::DataType::float32)}));
  const auto mixed = optionsFor({ml::FeatureDescription::array("c_out", {2, 1, 16}, ml::DataType::float32),
                                 ml::FeatureDescription::array("token_id", {1, 1, 1}, ml::DataType::int32)});
  EXPECT_EQ(backedOutputs(mixed), std::set<std::string>{"token_id"});
  EXPECT_EQ(mixed->outputBackings().at("token_id").dataType(), ml::DataType::int32);
  EXPECT_FALSE(Manager::makePredictionOptions(std::nullopt));
}

TEST_F(MultilingualManagerTest, LoadingResetsTheStateAndMakesTheReusableInputs) {
  Manager manager;
  manager.setPromptId(7);
  const std::string log = captureLog([&] {
    manager.loadModels(folder("stateful", only({Kit::statefulEncoderRole, Kit::decoderJointRole})));
  });
  EXPECT_TRUE(contains(log, "Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path"));
  ASSERT_TRUE(Peer::encoderState(manager).has_value());
  EXPECT_EQ(Peer::encoderState(manager)->names(), (std::set<std::string>{"cache_channel", "cache_time"}));
  EXPECT_EQ(manager.promptId(), 100);
  EXPECT_EQ(Peer::lastToken(manager), ids::kBlank);
  struct Expected {
    std::string name;
    ml::Shape shape;
    ml::DataType type;
  };
  for (const Expected& e : std::vector<Expected>{{"cacheChannel", {1, 2, 4, 8}, ml::DataType::float32},
                                                 {"cacheTime", {1, 2, 8, 2}, ml::DataType::float32},
                                                 {"cacheLen", {1}, ml::DataType::int32},
                                                 {"hState", {2, 1, 16}, ml::DataType::float32},
                                                 {"cState", {2, 1, 16}, ml::DataType::float32},
                                                 {"encoderStepBuf", {1, 32, 1}, ml::DataType::float32},
                                                 {"encoderProjStepBuf", {1, 1, 640}, ml::DataType::float32},
                                                 {"tokenInputBuf", {1, 1}, ml::DataType::int32},
                                                 {"tokenLenBuf", {1}, ml::DataType::int32}}) {
    const ml::MultiArray array = Peer::array(manager, e.name);
    ASSERT_TRUE(array) << e.name;
    EXPECT_EQ(array.shape(), e.shape) << e.name;
    EXPECT_EQ(array.dataType(), e.type) << e.name;
  }
  EXPECT_EQ(Peer::array(manager, "cacheLen").value(0), 1);
  EXPECT_EQ(Peer::array(manager, "tokenLenBuf").value(0), 1);
  EXPECT_EQ(test_support::streaming::predictorRuns(Peer::array(manager, "hState")), 0);

  // A following folder with a cache-tensor encoder drops the earlier state,
  // so its chunks do not take the stateful path.
  manager.loadModels(folder("tensors", only({Kit::encoderRole, Kit::decoderJointRole})));
  EXPECT_FALSE(Peer::encoderState(manager).has_value());
}

TEST_F(MultilingualManagerTest, LanguageChoosesThePromptAndOutOfRangePromptsAreRefused) {
  Manager manager;
  manager.setLanguage("de");
  EXPECT_EQ(manager.promptId(), 101);  // the built-in table has only auto
  const std::filesystem::path f = folder("language", only({Kit::encoderRole}));
  editMetadata(f, [](nlohmann::json& m) { m["prompt_dictionary"]["xx"] = 4294967296LL; });
  manager.loadModels(f);
  EXPECT_EQ(manager.promptId(), 100);  // loading replaces a prompt chosen before
  EXPECT_EQ(Peer::languageCode(manager), "de");

  struct Case {
    std::optional<std::string> code;
    std::int64_t prompt;
    std::string line;
  };
  for (const Case& test : {Case{"en_US", 10, "Prompt id set to 10 for language en_US"},
                           Case{std::nullopt, 100, "Prompt id set to 100 for language auto"},
                           Case{"pt", 100, "Prompt id set to 100 for language pt"},
                           Case{"DE-ch", 20, "Prompt id set to 20 for language DE-ch"}}) {
    const std::string log = captureLog([&] { manager.setLanguage(test.code); });
    EXPECT_EQ(manager.promptId(), test.prompt);
    EXPECT_EQ(Peer::languageCode(manager), test.code);
    EXPECT_TRUE(contains(log, test.line)) << log;
  }

  const std::string wide = captureLog([&] { manager.setLanguage("xx"); });
  EXPECT_TRUE(loggedAtWarningOrAbove(wide, "Prompt id 4294967296 for language xx does not fit 32 bits")) << wide;
  EXPECT_EQ(manager.promptId(), 20);
  EXPECT_EQ(Peer::languageCode(manager), "DE-ch");

  manager.setPromptId(-5);
  EXPECT_EQ(manager.promptId(), -5);
  const std::string refused = captureLog([&] { manager.setPromptId(std::int64_t{1} << 31); });
  EXPECT_TRUE(loggedAtWarningOrAbove(refused, "Prompt id 2147483648 does not fit 32 bits; keeping -5")) << refused;
  EXPECT_EQ(manager.promptId(), -5);
  EXPECT_EQ(Peer::languageCode(manager), "DE-ch");
}

TEST_F(MultilingualManagerTest, TheForcedPrefixSeedsTheBareDecoderWithTheLanguagesTag) {
  Manager manager;
  manager.loadModels(folder("prefix", only({Kit::encoderRole, Kit::decoderRole, Kit::jointRole})));
  test_support::ml::ProgrammaticModel& decoder = kit.program(Kit::decoderRole);
  decoder.reset();
  const ml::MultiArray zeroH = Peer::array(manager, "hState");

  // On without a language: only the flag changes.
  std::string log = captureLog([&] { manager.setForcedPrefix(true); });
  EXPECT_TRUE(contains(log, "Forced prefix enabled")) << log;
  EXPECT_TRUE(manager.forcedPrefixEnabled());
  EXPECT_EQ(decoder.callCount(), 0);
  EXPECT_TRUE(Peer::array(manager, "hState") == zeroH);

  log = captureLog([&] { manager.setLanguage("de"); });
  EXPECT_TRUE(contains(log, "Forced prefix: seeded decoder with lang-tag token id 2 for de")) << log;
  ASSERT_EQ(decoder.callCount(), 1);
  EXPECT_EQ(decoder.calls()[0].values.at("token"), std::vector<double>{ids::kTagDe});
  EXPECT_EQ(decoder.calls()[0].values.at("token_length"), std::vector<double>{1});
  EXPECT_EQ(test_support::streaming::predictorRuns(Peer::array(manager, "hState")), 1);
  EXPECT_EQ(Peer::array(manager, "cState").value(0), ids::kTagDe);
  EXPECT_EQ(Peer::lastToken(manager), ids::kTagDe);
  EXPECT_EQ(manager.detectedLanguage(), "de");
  EXPECT_EQ(manager.promptId(), 20);

  // What leaves the seeded state as it was: no tag for the code, a decoder
  // without its state outputs, a failing decoder.
  const ml::MultiArray seededH = Peer::array(manager, "hState");
  const ml::MultiArray seededC = Peer::array(manager, "cState");
  struct Case {
    std::string code;
    std::function<void()> fault;
    std::string line;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"ja", [] {}, "Forced prefix: no lang-tag token for ja; skipping seed", false},
      {"DE", [] {}, "Forced prefix: no lang-tag token for DE; skipping seed", false},
      {"fr", [&] { decoder.omitOutput("c_out"); },
       "Forced prefix seeding failed: Model decoder.mlmodelc: the prediction did not produce output 'c_out'", true},
      {"es", [&] { decoder.failOnCall(decoder.callCount() + 1); },
       "Forced prefix seeding failed: Injected prediction failure", true},
  };
  for (const Case& test : cases) {
    test.fault();
    log = captureLog([&] { manager.setLanguage(test.code); });
    EXPECT_TRUE(contains(log, test.line)) << log;
    EXPECT_EQ(loggedAtWarningOrAbove(log, test.line), test.warning) << log;
    EXPECT_TRUE(Peer::array(manager, "hState") == seededH) << test.code;
    EXPECT_TRUE(Peer::array(manager, "cState") == seededC) << test.code;
    EXPECT_EQ(Peer::lastToken(manager), ids::kTagDe) << test.code;
    EXPECT_EQ(manager.detectedLanguage(), "de") << test.code;
    decoder.reset();
  }

  // Turning it off keeps the seed; reset() seeds again while it is on.
  manager.setLanguage("de");
  log = captureLog([&] { manager.setForcedPrefix(false); });
  EXPECT_TRUE(contains(log, "Forced prefix disabled"));
  EXPECT_EQ(Peer::lastToken(manager), ids::kTagDe);
  manager.setForcedPrefix(true);
  Peer::tokenIds(manager) = {ids::kTagFr, ids::kBonjour};
  Peer::lastFinishTimings(manager) = {TokenTiming{"x", 1, 0, 1, 1}};
  Peer::setCounters(manager, 3);
  manager.reset();
  EXPECT_TRUE(Peer::tokenIds(manager).empty());
  EXPECT_TRUE(Peer::lastFinishTimings(manager).empty());
  EXPECT_EQ(manager.detectedLanguage(), "de");
  EXPECT_EQ(Peer::lastToken(manager), ids::kTagDe);
  EXPECT_EQ(test_support::streaming::predictorRuns(Peer::array(manager, "hState")), 1);
  EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{3, "fr", 3}));
  EXPECT_EQ(manager.chunkCount(), 3);
  EXPECT_EQ(manager.decNanos(), 3u);
  EXPECT_EQ(manager.specWindowsHitNonBlank(), 3);

  // A model set without the bare decoder never seeds.
  Manager fused;
  fused.loadModels(folder("fusedonly", only({Kit::encoderRole, Kit::decoderJointArgmaxRole})));
  fused.setForcedPrefix(true);
  log = captureLog([&] { fused.setLanguage("de"); });
  EXPECT_FALSE(contains(log, "Forced prefix:")) << log;
  EXPECT_EQ(Peer::lastToken(fused), ids::kBlank);
  EXPECT_EQ(fused.detectedLanguage(), std::nullopt);
}

TEST_F(MultilingualManagerTest, ThePartialTranscriptLeavesTagsOutAndReportsTheFirst) {
  Manager manager;
  Peer::tokenIds(manager) = {ids::kTagDe, ids::kGuten};
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
  manager.loadModels(folder("partial", only({Kit::encoderRole})));
  Peer::tokenIds(manager) = {ids::kTagDe, ids::kGuten, ids::kTag, ids::kTagFr, ids::kPeriod};
  EXPECT_EQ(manager.getPartialTranscript(), "Guten Tag.");
  EXPECT_EQ(manager.detectedLanguage(), "de");
  Peer::tokenIds(manager) = {ids::kTagFr, ids::kBonjour};
  EXPECT_EQ(manager.getPartialTranscript(), "bonjour");
  EXPECT_EQ(manager.detectedLanguage(), "de");  // set once until a reset
}

TEST_F(MultilingualManagerTest, CleanupReleasesEverythingLoadingMadeAndKeepsTheSettings) {
  Manager manager;
  const std::filesystem::path f = folder("cleanup", only({Kit::statefulEncoderRole, Kit::decoderRole, Kit::jointRole,
                                                          Kit::decoderJointNoEncProjRole, Kit::jointBatchedRole}));
  manager.loadModels(f);
  manager.setLanguage("fr");
  manager.setForcedPrefix(true);
  manager.setAppendTerminalPunctuation(true);
  Peer::setCounters(manager, 5);
  ASSERT_EQ(Peer::loaded(manager).size(), 5u);
  const std::string log = captureLog([&] { manager.cleanup(); });
  EXPECT_TRUE(contains(log, "StreamingNemotronMultilingualAsrManager resources cleaned up")) << log;
  EXPECT_TRUE(contains(log, "Forced prefix: seeded decoder with lang-tag token id 3 for fr")) << log;

  EXPECT_TRUE(Peer::loaded(manager).empty());
  for (const auto& [model, options] : Peer::options(manager)) EXPECT_FALSE(options->has_value()) << model;
  for (const auto& [name, array] : Peer::arrays(manager)) EXPECT_FALSE(*array) << name;
  EXPECT_FALSE(Peer::encoderState(manager).has_value());
  EXPECT_FALSE(Peer::melExtractor(manager).has_value());
  EXPECT_FALSE(Peer::prefetchMelExtractor(manager).has_value());
  EXPECT_EQ(Peer::tokenizer(manager), nullptr);
  EXPECT_EQ(manager.getPartialTranscript(), "");

  EXPECT_EQ(manager.config().vocabSize, 32);
  EXPECT_EQ(Peer::batchK(manager), 8);
  EXPECT_EQ(Peer::modelDirectory(manager), f);
  EXPECT_EQ(manager.promptId(), 30);
  EXPECT_EQ(Peer::languageCode(manager), "fr");
  EXPECT_TRUE(manager.forcedPrefixEnabled());
  EXPECT_TRUE(manager.appendTerminalPunctuation());
  EXPECT_EQ(manager.chunkCount(), 5);
  EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{5, "fr", 5}));

  // Loading again makes it whole.
  manager.loadModels(f);
  EXPECT_EQ(Peer::loaded(manager).size(), 5u);
}

}  // namespace
}  // namespace kestrelvox
