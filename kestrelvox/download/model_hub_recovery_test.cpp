#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "test_support/download/hub_test.h"
#include "kestrelvox/download/model_cache.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/net/net_error.h"
#include "test_support/ml/bundle_writer.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace tml = test_support::ml;
using platform::ml::ComputeUnits;
using platform::ml::ModelLoadError;
using test_support::HubAnswer;

using test_support::captureStderr;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeFile(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'w');
}


DownloadProgress compiling(double fraction, std::string name) {
  return {fraction, DownloadPhase::compiling(std::move(name))};
}

// A hub repository of fixture bundles that load through the programmatic
// backend, and a local models directory.
class ModelHubLoadTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    models = scratch.path() / "models";
    source = scratch.path() / "source";
    model = std::make_shared<tml::ProgrammaticModel>(platform::ml::ModelDescription{}, nullptr);
    registration.emplace("hub-load-test", model);
  }
  void TearDown() override {
    registration.reset();
    HubTest::TearDown();
  }

  // `bundles` at `prefix` in the hub repository `remote`, each with a weight
  // file of `weightBytes`.
  void serveBundles(const std::string& remote, const std::string& prefix, const std::vector<std::string>& bundles,
                    std::size_t weightBytes = 300) {
    const fs::path folder = prefix.empty() ? source / remote : source / remote / prefix;
    for (const auto& name : bundles) {
      tml::writeBundle(folder, name, "hub-load-test");
      writeFile(folder / name / "weights" / "weight.bin", weightBytes);
    }
    hub->addFolder(remote, source / remote);
  }

  // Installs the served files locally as a download would.
  void installPlain(const std::string& bundle) {
    tml::writeBundle(models / "sortformer", bundle, "hub-load-test");
    writeFile(models / "sortformer" / bundle / "weights" / "weight.bin", 300);
  }

  std::size_t fileRequests() const {
    std::size_t count = 0;
    for (const auto& request : hub->requests()) count += contains(request.path, "/resolve/main/");
    return count;
  }

  test_support::TemporaryDirectory scratch;
  fs::path models, source;
  std::shared_ptr<tml::ProgrammaticModel> model;
  std::optional<tml::ScopedModelRegistration> registration;
};


TEST_F(ModelHubLoadTest, FirstFailureRecoversOnlyWhenAFreshDownloadCanCureIt) {
  serveBundles(kPlainRemote, "", {"A.mlmodelc"});
  struct Case {
    const char* name;
    std::function<std::exception_ptr()> error;
    bool offline;
    bool recovers;
    const char* logged;
  };
  const Case cases[] = {
      {"corrupt bundle", [] { return std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::corruptBundle, "bad")); },
       false, true, "[WARN] [Kestrelvox.DownloadUtils] First load failed: bad"},
      {"layout", [] { return std::make_exception_ptr(ModelLayoutError(ModelLayoutError::Code::fileReadCorrupt, "x", "gone")); },
       false, true, "First load failed: gone"},
      {"offline", [] { return std::make_exception_ptr(std::runtime_error("boom")); }, true, false,
       "Offline mode: load failed and re-download blocked. boom"},
      {"cancelled", [] { return std::make_exception_ptr(CancellationError()); }, false, false, ""},
      {"cancelled load", [] { return std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::cancelled, "c")); },
       false, false, ""},
      {"transient", [] { return std::make_exception_ptr(platform::net::NetError(platform::net::NetError::Code::timedOut)); },
       false, false, "Load failed with transient network error; preserving model cache for resume. "},
      {"unsupported", [] { return std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::unsupported, "no backend")); },
       false, false, "preserving model cache. no backend"},
      {"download refused", [] { return std::make_exception_ptr(DownloadError::networkDisabled("fetchFile(v)")); },
       false, false, "Offline mode: load failed and re-download blocked."},
      {"download failed", [] {
         return std::make_exception_ptr(
             DownloadError::downloadFailed("v", std::make_exception_ptr(HttpStatusError(404))));
       }, false, false, "preserving model cache"},
  };
  for (const auto& c : cases) {
    fs::remove_all(models);
    installPlain("A.mlmodelc");
    writeFile(models / "sortformer" / "marker", 1);  // gone only when the folder is purged
    hub->clearRequests();
    ModelHub::setOfflineMode(c.offline);
    int calls = 0;
    std::string log = captureStderr([&] {
      try {
        const int result = ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc",
                                                       DownloadConfig::defaults(), {}, [&] {
                                                         if (++calls == 1) std::rethrow_exception(c.error());
                                                         return 42;
                                                       });
        EXPECT_TRUE(c.recovers) << c.name;
        EXPECT_EQ(result, 42) << c.name;
      } catch (...) {
        EXPECT_FALSE(c.recovers) << c.name;
        EXPECT_EQ(localizedDescription(std::current_exception()), localizedDescription(c.error())) << c.name;
      }
    });
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(calls, c.recovers ? 2 : 1) << c.name;
    EXPECT_EQ(fs::exists(models / "sortformer" / "marker"), !c.recovers) << c.name;
    EXPECT_TRUE(fs::exists(models / "sortformer" / "A.mlmodelc" / "coremldata.bin")) << c.name;
    EXPECT_EQ(fileRequests(), c.recovers ? 3u : 0u) << c.name;
    EXPECT_TRUE(contains(log, c.logged)) << c.name << ": " << log;
    if (!c.recovers) {
      EXPECT_FALSE(contains(log, "First load failed")) << c.name;
    }
  }
}

TEST_F(ModelHubLoadTest, BundleWithAnOperationNotRunHereIsUnsupportedAndKeepsTheCache) {
  // A real ML-program bundle, complete and valid, using an operation the
  // interpreter does not run: downloading it again cannot help.
  tml::BundleWriter writer;
  writer.function("main")
      .input("x", {tml::ElementType::fp32, {2}})
      .operation("custom_layer", {{"x", tml::Arg::value("x")}}, {{"y", {tml::ElementType::fp32, {2}}}})
      .output("y");
  writer.write(source / kPlainRemote, "A.mlmodelc");
  hub->addFolder(kPlainRemote, source / kPlainRemote);
  const fs::path bundle = writer.write(models / "sortformer", "A.mlmodelc");
  writeFile(models / "sortformer" / "marker", 1);
  hub->clearRequests();

  int calls = 0;
  const std::string log = captureStderr([&] {
    try {
      ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(), {}, [&] {
        ++calls;
        return platform::ml::Model::load(bundle);
      });
      ADD_FAILURE() << "loaded";
    } catch (const ModelLoadError& error) {
      EXPECT_EQ(error.kind(), ModelLoadError::Kind::unsupported);
      EXPECT_TRUE(contains(error.what(), "operation 'custom_layer'")) << error.what();
    }
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(models / "sortformer" / "marker"));
  EXPECT_TRUE(fs::exists(bundle / "model.mil"));
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_TRUE(contains(log, "preserving model cache")) << log;
}

TEST_F(ModelHubLoadTest, EnsureStepDownloadsOrRefusesWhileOffline) {
  serveBundles(kPlainRemote, "", {"A.mlmodelc"});
  tml::writeBundle(models / "sortformer", "A.mlmodelc", "hub-load-test");
  fs::remove(models / "sortformer" / "A.mlmodelc" / "coremldata.bin");

  ModelHub::setOfflineMode(true);
  int calls = 0;
  std::string log = captureStderr([&] {
    try {
      ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(), {},
                                 [&] { ++calls; });
      ADD_FAILURE();
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
      EXPECT_EQ(error.repo(), "sortformer");
      EXPECT_EQ(error.missing(), std::vector<std::string>{"A.mlmodelc"});
    }
  });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(contains(log, "Offline mode: required models missing or incomplete at " +
                                (models / "sortformer").string() + ": [\"A.mlmodelc\"]"))
      << log;
  EXPECT_TRUE(fs::exists(models / "sortformer" / "A.mlmodelc"));
  EXPECT_TRUE(hub->requests().empty());

  // Online, the incomplete bundle is downloaded into place before the load.
  ModelHub::setOfflineMode(false);
  fs::remove_all(models / "sortformer" / "A.mlmodelc");
  captureStderr([&] {
    ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(), {},
                               [&] { ++calls; });
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fs::file_size(models / "sortformer" / "A.mlmodelc" / "weights" / "weight.bin"), 300u);
}

TEST_F(ModelHubLoadTest, SecondAttemptFailures) {
  serveBundles(kPlainRemote, "", {"A.mlmodelc"});
  const std::string tree = "/api/models/" + kPlainRemote + "/tree/main";
  const auto corrupt = [] { throw ModelLoadError(ModelLoadError::Kind::corruptBundle, "bad"); };

  // Fails twice: the diagnosis runs once, then the second error is thrown.
  installPlain("A.mlmodelc");
  int calls = 0;
  std::string log = captureStderr([&] {
    EXPECT_THROW(ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(),
                                            {}, [&] { ++calls, corrupt(); }),
                 ModelLoadError);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(contains(log, "Load still failing but all 3 required sortformer files match")) << log;

  // Second failure is a cancellation: no diagnosis.
  hub->clearRequests();
  calls = 0;
  log = captureStderr([&] {
    EXPECT_THROW(ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(),
                                            {},
                                            [&] {
                                              if (++calls == 2) throw CancellationError();
                                              corrupt();
                                            }),
                 CancellationError);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(contains(log, "Load still failing"));

  // The recovery download fails: its error wins and the load does not run again.
  hub->handle("/" + kPlainRemote + "/resolve/main/A.mlmodelc/coremldata.bin",
               [](const test_support::HubRequest&) { return HubAnswer::with(403, "denied"); });
  calls = 0;
  log = captureStderr([&] {
    try {
      ModelHub::loadWithRecovery(kPlain, models, {"A.mlmodelc"}, "A.mlmodelc", DownloadConfig::defaults(), {},
                                 [&] { ++calls, corrupt(); });
      ADD_FAILURE();
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    }
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(ModelHubLoadTest, LoadModelsReportsLoadingProgressAndValidatesEachBundle) {
  serveBundles(kPlainRemote, "", {"A.mlmodelc", "B.mlmodelc"});
  installPlain("A.mlmodelc");
  installPlain("B.mlmodelc");
  ProgressReports reports;
  const auto loaded = ModelHub::loadModels(kPlain, {"A.mlmodelc", "B.mlmodelc"}, models, ComputeUnits::cpuOnly,
                                           "A.mlmodelc", DownloadConfig::defaults(), reports.handler());
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.at("B.mlmodelc").configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_TRUE(loaded.at("B.mlmodelc").configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(reports.list, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                         compiling(0.5, "A.mlmodelc"),
                                                         compiling(0.75, "B.mlmodelc"),
                                                         compiling(1.0, "")}));
  EXPECT_TRUE(hub->requests().empty());

  ProgressReports none;
  EXPECT_TRUE(ModelHub::loadModels(kPlain, {}, models, ComputeUnits::all, "A.mlmodelc", DownloadConfig::defaults(),
                                   none.handler())
                  .empty());
  EXPECT_EQ(none.list, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)}, compiling(1.0, "")}));

  writeFile(models / "sortformer" / "vocab.json", 3);
  serveBundles(kPlainRemote, "", {});
  hub->addFile(kPlainRemote, "vocab.json", "abc");
  captureStderr([&] {
    try {
      ModelHub::loadModels(kPlain, {"vocab.json"}, models, ComputeUnits::all, "A.mlmodelc");
      ADD_FAILURE();
    } catch (const ModelLayoutError& error) {
      EXPECT_STREQ(error.what(), "Model path is not a directory: vocab.json");
    }
  });
}

// A cancelled download leaves bundles that exist without being complete; the
// next load finishes them from where the transfer stopped rather than loading
// them as they are.
TEST_F(ModelHubLoadTest, TheNextLoadFinishesADownloadThatWasCancelled) {
  serveBundles(kPlainRemote, "", {"A.mlmodelc", "B.mlmodelc"}, 4000);
  hub->disrupt(kPlainRemote, "B.mlmodelc/weights/weight.bin",
               {{.kind = test_support::HubDisruption::Kind::stall, .afterBytes = 1000}});
  const fs::path weight = models / "sortformer/B.mlmodelc/weights/weight.bin";
  const fs::path partial = weight.string() + ".partial";
  std::stop_source cancel;
  std::jthread canceller([&](std::stop_token giveUp) {
    std::error_code missing;
    while (!giveUp.stop_requested() && fs::file_size(partial, missing) != 1000) std::this_thread::sleep_for(1ms);
    cancel.request_stop();
  });
  try {
    ModelHub::loadModels(kPlain, {"A.mlmodelc", "B.mlmodelc"}, models, ComputeUnits::cpuOnly, "A.mlmodelc",
                         DownloadConfig::defaults(), {}, cancel.get_token());
    ADD_FAILURE() << "the load should have been cancelled";
  } catch (...) {
    EXPECT_TRUE(isCancellation(std::current_exception()));
  }
  canceller.request_stop();
  canceller.join();
  ASSERT_EQ(fs::file_size(partial), 1000u);

  hub->clearRequests();
  EXPECT_EQ(ModelHub::loadModels(kPlain, {"A.mlmodelc", "B.mlmodelc"}, models, ComputeUnits::cpuOnly, "A.mlmodelc")
                .size(),
            2u);
  EXPECT_EQ(fs::file_size(weight), 4000u);
  EXPECT_FALSE(fs::exists(partial));
  const auto resumed = hub->requestsTo("/" + kPlainRemote + "/resolve/main/B.mlmodelc/weights/weight.bin");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed.front().header("Range"), "bytes=1000-");
  EXPECT_EQ(fileRequests(), 1u) << "what had arrived is not fetched again";
}

TEST_F(ModelHubLoadTest, SizeDiagnosisTellsTruncatedFromIntact) {
  const Repo nested = Repo::lseendAmi;  // sub-path "optimized/ami", folder "ls-eend/ami"
  const std::string remote = "Kestrelworks/ls-eend-coreml";
  serveBundles(remote, "optimized/ami", {"A.mlmodelc", "B.mlmodelc"});
  const fs::path folder = models / "ls-eend/ami";
  tml::writeBundle(folder, "A.mlmodelc", "hub-load-test");
  writeFile(folder / "A.mlmodelc/weights/weight.bin", 100);

  std::string log = captureStderr([&] { ModelHub::logLoadFailureSizeDiagnosis(nested, models, {"A.mlmodelc"}); });
  EXPECT_TRUE(contains(log, "[ERROR] [Kestrelvox.DownloadUtils] Load still failing and 1 ls-eend/ami file(s) are "
                            "smaller than their published HuggingFace size \u2014 the cache is truncated; clear it "
                            "(ModelHub.clearCache) and re-download: A.mlmodelc/weights/weight.bin (100/300 bytes)\n"))
      << log;
  EXPECT_TRUE(hub->requestsTo("/api/models/" + remote + "/tree/main/optimized/ami/B.mlmodelc").empty());

  writeFile(folder / "A.mlmodelc/weights/weight.bin", 300);
  log = captureStderr([&] { ModelHub::logLoadFailureSizeDiagnosis(nested, models, {"A.mlmodelc"}); });
  EXPECT_TRUE(contains(log, "Load still failing but all 3 required ls-eend/ami files match their published "
                            "HuggingFace sizes \u2014 the download is intact and re-downloading cannot fix this. The "
                            "model likely cannot run on this hardware/OS; try a different precision or variant.\n"))
      << log;

  hub->script("/api/models/" + remote + "/tree/main/optimized/ami", {HubAnswer::with(404, "")});
  log = captureStderr([&] { ModelHub::logLoadFailureSizeDiagnosis(nested, models, {"A.mlmodelc"}); });
  EXPECT_TRUE(contains(log, "[WARN] [Kestrelvox.DownloadUtils] Load-failure size diagnosis unavailable: ")) << log;

  hub->clearRequests();
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(captureStderr([&] { ModelHub::logLoadFailureSizeDiagnosis(nested, models, {"A.mlmodelc"}); }), "");
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ModelHubLoadTest, ClearingCaches) {
  ModelHub::clearCache(kPlain, models);  // never downloaded: nothing happens
  installPlain("A.mlmodelc");
  ModelHub::clearCache(kPlain, models);
  EXPECT_FALSE(fs::exists(models / "sortformer"));

  const fs::path home = models.parent_path() / "home";
  const char* names[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  }
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  writeFile(home / "data/Kestrelvox/Models/sortformer/x.bin", 1);
  writeFile(home / "data/Kestrelvox/settings.json", 1);
  writeFile(home / "cache/kestrelvox/y.bin", 1);
  ModelHub::clearAllCaches();
  ModelHub::clearAllCaches();  // nothing left: still fine
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
  EXPECT_FALSE(fs::exists(home / "data/Kestrelvox/Models"));
  EXPECT_FALSE(fs::exists(home / "cache/kestrelvox"));
  EXPECT_TRUE(fs::exists(home / "data/Kestrelvox/settings.json"));
  EXPECT_EQ(defaultModelsDirectory(Repo::parakeetV3).filename(), "parakeet-tdt-0.6b-v3");
}

// Download with a sub-path, load through the runtime, repair of a damaged
// bundle, a second failure explained, and offline mode touching nothing.
TEST_F(ModelHubLoadTest, EndToEnd) {
  const Repo repo = Repo::parakeetEou160;  // sub-path "160ms", folder "parakeet-eou-streaming/160ms"
  const std::string remote = "Kestrelworks/parakeet-realtime-eou-120m-coreml";
  const std::vector<std::string> bundles{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"};
  serveBundles(remote, "160ms", {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
                                 "unused.mlmodelc"});
  hub->addFile(remote, "vocab.json", R"({"0":"a"})");
  hub->addFile(remote, "320ms/decoder.mlmodelc/coremldata.bin", "other");
  const fs::path folder = models / "parakeet-eou-streaming/160ms";

  // Fresh install: download 0 to 0.5, loading 0.5 to 1.
  ProgressReports reports;
  auto loaded = ModelHub::loadModels(repo, bundles, models, ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                                     DownloadConfig::defaults(), reports.handler());
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_EQ(model->loadCount(), 3);
  EXPECT_EQ(fs::file_size(folder / "vocab.json"), 9u);
  EXPECT_EQ(fs::file_size(folder / "decoder.mlmodelc/weights/weight.bin"), 300u);
  EXPECT_FALSE(fs::exists(folder / "unused.mlmodelc"));
  ASSERT_GE(reports.list.size(), 6u);
  EXPECT_EQ(reports.list.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  const auto firstCompiling =
      std::find_if(reports.list.begin(), reports.list.end(),
                   [](const DownloadProgress& p) { return p.phase.kind == DownloadPhase::Kind::compiling; });
  ASSERT_NE(firstCompiling, reports.list.end());
  const DownloadProgress downloaded = *(firstCompiling - 1);
  EXPECT_EQ(downloaded.fractionCompleted, 0.5);
  EXPECT_EQ(downloaded.phase, DownloadPhase::downloading(10, 10));
  EXPECT_GT(downloaded.totalBytes, 0);
  EXPECT_EQ(downloaded.completedBytes, downloaded.totalBytes);
  for (auto it = reports.list.begin() + 1; it != reports.list.end(); ++it) {
    EXPECT_GE(it->fractionCompleted, (it - 1)->fractionCompleted);
    if (it < firstCompiling) {
      EXPECT_LE(it->fractionCompleted, 0.5);
    }
  }
  EXPECT_EQ(std::vector<DownloadProgress>(firstCompiling, reports.list.end()),
            (std::vector<DownloadProgress>{compiling(0.5, bundles[0]), compiling(0.5 + 0.5 / 3, bundles[1]),
                                           compiling(0.5 + 1.0 / 3, bundles[2]), compiling(1.0, "")}));

  // A damaged bundle: its missing file is fetched again, the rest kept,
  // and the set loaded again.
  fs::remove(folder / "decoder.mlmodelc/coremldata.bin");
  writeFile(folder / "leftover.txt", 1);
  hub->clearRequests();
  std::string log = captureStderr([&] {
    loaded = ModelHub::loadModels(repo, bundles, models, ComputeUnits::cpuOnly);
  });
  EXPECT_EQ(loaded.size(), 3u);
  EXPECT_TRUE(fs::exists(folder / "leftover.txt")) << "not deleted with the folder";
  EXPECT_TRUE(fs::exists(folder / "decoder.mlmodelc/coremldata.bin"));
  EXPECT_TRUE(contains(log, "First load failed: Missing coremldata.bin in model: decoder.mlmodelc")) << log;
  EXPECT_EQ(fileRequests(), 1u);
  EXPECT_EQ(hub->requestsTo("/" + remote + "/resolve/main/160ms/decoder.mlmodelc/coremldata.bin").size(), 1u);

  // Loads keep failing after the repair: the size diagnosis explains it.
  model->failLoads(ModelLoadError::Kind::corruptBundle, "damaged weights");
  log = captureStderr([&] {
    EXPECT_THROW(ModelHub::loadModels(repo, bundles, models, ComputeUnits::cpuOnly), ModelLoadError);
  });
  EXPECT_TRUE(contains(log, "First load failed: damaged weights")) << log;
  EXPECT_TRUE(contains(log, "Load still failing but all 9 required parakeet-eou-streaming/160ms files match")) << log;

  // Offline: a failing load and a missing model touch neither disk nor network.
  const auto before = fs::file_size(folder / "decoder.mlmodelc/weights/weight.bin");
  hub->clearRequests();
  ModelHub::setOfflineMode(true);
  log = captureStderr([&] {
    EXPECT_THROW(ModelHub::loadModels(repo, bundles, models, ComputeUnits::cpuOnly), ModelLoadError);
    model->failLoads(std::nullopt);
    fs::remove_all(folder / "joint_decision.mlmodelc");
    EXPECT_THROW(ModelHub::loadModels(repo, bundles, models, ComputeUnits::cpuOnly), DownloadError);
  });
  EXPECT_TRUE(contains(log, "Offline mode: load failed and re-download blocked. damaged weights")) << log;
  EXPECT_FALSE(contains(log, "Load still failing"));
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_EQ(fs::file_size(folder / "decoder.mlmodelc/weights/weight.bin"), before);
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
}

}  // namespace
}  // namespace kestrelvox
