#include "kestrelvox/diarizer/offline/core/offline_diarizer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>

#include "kestrelvox/diarizer/diarization_der.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/operating_system_version.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/diarizer/synthetic_diarizer.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"
#include "test_support/download/hub_test.h"
#include "test_support/ml/programmatic_model.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::diarizer::SyntheticDiarizer;
using test_support::diarizer::SyntheticOfflineDiarizer;
using Kind = OfflineDiarizationError::Kind;

struct ToneTurn {
  double voice, start, end;
};

// Tones of the turns at `rate`, overlapping turns summed.
std::vector<float> render(const std::vector<ToneTurn>& turns, double seconds, int rate) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
  for (const ToneTurn& turn : turns) {
    for (auto i = static_cast<std::size_t>(turn.start * rate); i < static_cast<std::size_t>(turn.end * rate) && i < samples.size(); ++i) {
      samples[i] += static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * turn.voice * static_cast<double>(i) / rate));
    }
  }
  return samples;
}

Kind kindOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const OfflineDiarizationError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no OfflineDiarizationError";
  return Kind::exportFailed;
}

// A fixture hub serving the kit, a models directory and a data home for the
// default directory.
class OfflineManagerTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    hub->addFolder(Repo::diarizer.remotePath(), kit_.install(served_ / "repo"));
    kit_.setRecordCalls(false);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  OfflineDiarizerModels loadModels() { return OfflineDiarizerModels::load(models_.path()); }
  std::size_t bundleRequests() const {
    std::size_t count = 0;
    for (const auto& request : hub->requests()) count += request.path.find("Segmentation.mlmodelc/coremldata.bin") != std::string::npos;
    return count;
  }

  test_support::TemporaryDirectory home_;
  test_support::TemporaryDirectory served_;
  test_support::TemporaryDirectory models_;
  SyntheticOfflineDiarizer kit_;
};

TEST_F(OfflineManagerTest, PreparesModelsOnceUnlessForced) {
  OfflineDiarizerManager manager;
  manager.prepareModels(models_.path());
  EXPECT_TRUE(manager.hasModels());
  hub->clearRequests();
  const fs::path marker = models_ / "speaker-diarization" / "marker";
  std::ofstream(marker) << "x";
  manager.prepareModels(models_.path());
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_TRUE(fs::exists(marker));
  manager.prepareModels(models_.path(), std::nullopt, true);
  EXPECT_FALSE(fs::exists(marker));  // the folder was purged and fetched again
  EXPECT_GT(bundleRequests(), 0u);
}

TEST_F(OfflineManagerTest, SystemVersionFourteenWarnsOncePerInstallation) {
  OfflineDiarizerManager manager;
  const OfflineDiarizerModels models = loadModels();
  for (const int major : {13, 14, 15}) {
    platform::sys::ScopedOperatingSystemVersion version({major, 0, 0});
    const std::string log = test_support::captureStderr([&] { manager.initialize(models); });
    std::size_t warnings = 0;
    for (std::size_t at = log.find("known Apple BNNS bug"); at != std::string::npos;
         at = log.find("known Apple BNNS bug", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, major == 14 ? 1u : 0u) << "major version " << major;
    EXPECT_TRUE(manager.hasModels());
  }
}

TEST_F(OfflineManagerTest, FallbackPurgesOnlyWhatADownloadCanCure) {
  OfflineDiarizerManager manager;
  manager.initialize(loadModels());
  kit_.segmentation().failLoads(ml::ModelLoadError::Kind::corruptBundle, "broken bundle");
  // Offline: the first failure is final and the cache stays.
  ModelHub::setOfflineMode(true);
  manager.prepareModels(models_.path());  // models held: nothing is loaded
  const fs::path marker = models_ / "speaker-diarization" / "marker";
  std::ofstream(marker) << "x";
  OfflineDiarizerManager fresh;
  EXPECT_THROW(fresh.prepareModels(models_.path()), ml::ModelLoadError);
  EXPECT_TRUE(fs::exists(marker));
  ModelHub::setOfflineMode(false);
  // Online, both attempts fail: the second error, after a purge; no models.
  hub->clearRequests();
  EXPECT_THROW(fresh.prepareModels(models_.path()), ml::ModelLoadError);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fresh.hasModels());
  kit_.segmentation().failLoads(std::nullopt);
}

TEST_F(OfflineManagerTest, PrepareReportsProgressAndCounts) {
  OfflineDiarizerManager manager;
  manager.initialize(loadModels());
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const auto audio = SyntheticDiarizer::recording({{300, 5}, {500, 5}});
  const PreparedDiarization prepared =
      manager.prepare(audio, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(prepared.segmentationChunkCount(), 5);
  EXPECT_GT(prepared.embeddingCount(), 0);
  EXPECT_EQ(prepared.audioLoadingSeconds(), 0.0);
  EXPECT_GT(prepared.prepareWallSeconds(), 0.0);

  EXPECT_EQ(kindOf([&] { manager.prepare(std::vector<float>{}); }), Kind::noSpeechDetected);
}

TEST_F(OfflineManagerTest, FailuresAndStopsEndBothWorkers) {
  OfflineDiarizerManager manager;
  manager.initialize(loadModels());
  const auto audio = SyntheticDiarizer::recording({{300, 40}, {500, 40}});
  kit_.embedding().failOnCall(2, "embedding broke");  // the first after the warm-up
  try {
    manager.prepare(audio);
    FAIL() << "prepared";
  } catch (const ml::MLError& error) {
    EXPECT_NE(std::string(error.what()).find("embedding broke"), std::string::npos) << error.what();
  }
  kit_.embedding().reset();
  kit_.embedding().setRecordCalls(false);

  std::stop_source stop;
  kit_.setCost(std::chrono::milliseconds(20));
  EXPECT_THROW(manager.prepare(audio,
                               [&](std::int64_t done, std::int64_t) {
                                 if (done == 3) stop.request_stop();
                               },
                               stop.get_token()),
               CancellationError);
  kit_.setCost(std::chrono::microseconds(0));
}

// One NaN every 1000 samples used to merge two voices into one speaker, and
// a WAV file of 7-bit samples gave no turns and no error: such input is
// refused at every entry point, naming what is wrong, before a model runs.
TEST_F(OfflineManagerTest, UnusableAudioIsRefusedBeforeAnyModelRuns) {
  OfflineDiarizerManager manager;
  manager.initialize(loadModels());
  const auto segmentationCalls = kit_.segmentation().callCount();
  const fs::path file = home_ / "bad.wav";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto audio = SyntheticDiarizer::recording({{300, 5}, {500, 5}});
    for (std::size_t i = 999; i < audio.size(); i += 1000) audio[i] = bad;
    test_support::audio::writeAudioFile(file, {audio}, 16000, test_support::audio::FileKind::wavFloat);
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"samples", [&] { manager.process(audio); }},
        {"prepare", [&] { manager.prepare(audio); }},
        {"source", [&] { manager.process(std::make_shared<ArrayAudioSampleSource>(audio), 0.0); }},
        {"file", [&] { manager.process(file); }},
    };
    for (const auto& [name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << name << ": no error";
      } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), Kind::processingFailed) << name;
        EXPECT_EQ(error.message().rfind("Audio sample 999 is not finite", 0), 0u) << name << ": " << error.message();
      }
    }
  }
  // A file at another rate and with more channels is checked before it is
  // converted: the frame named is the file's own, whichever channel holds it.
  std::vector<float> left(30000, 0.25f), right(30000, 0.25f);
  right[12345] = std::numeric_limits<float>::quiet_NaN();
  test_support::audio::writeAudioFile(file, {left, right}, 44100, test_support::audio::FileKind::wavFloat);
  try {
    manager.process(file);
    ADD_FAILURE() << "44.1 kHz stereo file: no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::processingFailed);
    EXPECT_EQ(error.message(), "Audio sample 12345 is not finite (nan)");
  }
  test_support::writeTextFile(file, test_support::audio::waveFileBytes(1, 7, 1, 32000));
  try {
    manager.process(file);
    ADD_FAILURE() << "7-bit file: no error";
  } catch (const AudioSourceError& error) {
    EXPECT_NE(error.message().find("7 bits per integer sample"), std::string::npos) << error.message();
  }
  EXPECT_EQ(kit_.segmentation().callCount(), segmentationCalls);
}

// A model answering NaN used to end in five plausible turns: every model
// output of the pipeline is refused by name.
TEST_F(OfflineManagerTest, NonFiniteModelOutputsFailNamingTheOutput) {
  const auto audio = SyntheticDiarizer::recording({{300, 5}, {500, 5}});
  const auto nanArray = [](const ml::Shape& shape) {
    std::int64_t count = 1;
    for (const auto dimension : shape) count *= dimension;
    return ml::FeatureValue(test_support::ml::makeFloatArray(
        shape, std::vector<float>(static_cast<std::size_t>(count), std::numeric_limits<float>::quiet_NaN())));
  };
  const struct {
    test_support::ml::ProgrammaticModel* model;
    const char* output;
    ml::Shape shape;
    const char* message;
  } cases[] = {
      {&kit_.segmentation(), "segments", {64, SyntheticOfflineDiarizer::kFrames, 7},
       "Segmentation model output segments holds a value that is not finite at index 0"},
      {&kit_.fbank(), "fbank_features", {1, SyntheticOfflineDiarizer::kFrames, 4},
       "FBANK model output fbank_features holds a value that is not finite at index 0"},
      {&kit_.embedding(), "embedding", {1, SyntheticOfflineDiarizer::kEmbedding},
       "Embedding model output embedding holds a value that is not finite at index 0"},
      {&kit_.pldaRho(), "rho", {512, SyntheticOfflineDiarizer::kRho},
       "PldaRho model output rho holds a value that is not finite at index 0"},
  };
  for (const auto& c : cases) {
    OfflineDiarizerManager manager;
    manager.initialize(loadModels());
    c.model->replaceOutput(c.output, nanArray(c.shape));
    try {
      manager.process(audio);
      ADD_FAILURE() << c.output << ": no error";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), Kind::processingFailed) << c.output;
      EXPECT_EQ(error.message(), c.message);
    }
    c.model->reset();
    c.model->setRecordCalls(false);
  }
}

TEST_F(OfflineManagerTest, PrepareValidatesFirstAndLoadsModelsOnce) {
  OfflineDiarizerConfig bad;
  bad.embedding.batchSize = 0;
  OfflineDiarizerManager invalid(bad);
  EXPECT_EQ(kindOf([&] { invalid.prepare(SyntheticDiarizer::recording({{300, 3}})); }), Kind::invalidBatchSize);
  EXPECT_TRUE(hub->requests().empty());

  OfflineDiarizerManager manager;
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      manager.prepare(SyntheticDiarizer::recording({{300, 3}}));
      ++done;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(bundleRequests(), 1u);
}

TEST_F(OfflineManagerTest, ClusterNeedsModelsAndEmbeddings) {
  OfflineDiarizerManager empty;
  const PreparedDiarization nothing(nullptr, {}, {}, 0, 0, 0, 0);
  EXPECT_EQ(kindOf([&] { empty.cluster(nothing); }), Kind::modelNotLoaded);
  OfflineDiarizerManager manager;
  manager.initialize(loadModels());
  EXPECT_EQ(kindOf([&] { manager.cluster(nothing); }), Kind::noSpeechDetected);
}

// Embeddings built by hand on a two-window segmentation.
PreparedDiarization handMade(const std::vector<TimedEmbedding>& embeddings) {
  SegmentationOutput segmentation;
  for (int c = 0; c < 2; ++c) {
    segmentation.speakerWeights.push_back(FlatMatrix<float>(589, 3, 0.0f));
    segmentation.logProbs.emplace_back();
    segmentation.chunkOffsets.push_back(2.0 * c);
  }
  segmentation.numChunks = 2;
  segmentation.numFrames = 589;
  segmentation.numSpeakers = 3;
  segmentation.frameDuration = 10.0 / 589;
  return PreparedDiarization(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(16000)), segmentation,
                             embeddings, 0, 1.0, 1.0, 0.5);
}

TimedEmbedding embeddingOf(double voice, std::int64_t chunk, std::int64_t slot) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = slot;
  e.embedding256 = SyntheticDiarizer::voiceEmbedding(voice);
  e.rho128.resize(128);
  for (std::size_t j = 0; j < 128; ++j) e.rho128[j] = SyntheticOfflineDiarizer::kRhoScale * (e.embedding256[2 * j] + e.embedding256[2 * j + 1]);
  e.startTime = 2.0 * static_cast<double>(chunk);
  e.endTime = e.startTime + 5;
  return e;
}

TEST_F(OfflineManagerTest, ClusteringStageEdgeCases) {
  OfflineDiarizerConfig config;
  config.exposeChunkEmbeddings = true;
  config.exportSettings.embeddingsPath = (models_ / "embeddings.json").string();
  OfflineDiarizerManager manager(config);
  manager.initialize(loadModels());

  // One embedding: [0], timings present, never negative post-processing.
  DiarizationResult result = manager.cluster(handMade({embeddingOf(300, 0, 0)}));
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);
  EXPECT_EQ(result.chunkEmbeddings->at(0).speakerId, "S1");

  // Three local speakers, two voices: one is left without a cluster.
  auto three = std::vector<TimedEmbedding>{embeddingOf(300, 0, 0), embeddingOf(500, 0, 1), embeddingOf(300, 0, 2),
                                           embeddingOf(300, 1, 0), embeddingOf(500, 1, 1)};
  result = manager.cluster(handMade(three));
  std::vector<std::string> ids;
  for (const auto& chunk : *result.chunkEmbeddings) ids.push_back(chunk.speakerId);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "S-1"), 1) << ids.size();
  std::ifstream file(*config.exportSettings.embeddingsPath);
  const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"cluster\":-2"), std::string::npos);

  // A NaN embedding is kept out of training but still assigned (and refused by the export).
  auto withNan = three;
  withNan[4].embedding256[7] = NAN;
  OfflineDiarizerConfig noExport = config;
  noExport.exportSettings.embeddingsPath.reset();
  OfflineDiarizerManager lenient(noExport);
  lenient.initialize(loadModels());
  EXPECT_EQ(lenient.cluster(handMade(withNan)).chunkEmbeddings->size(), 5u);
  EXPECT_THROW(manager.cluster(handMade(withNan)), std::invalid_argument);

  // An exact count differing from VBx: k-means centroids and plain argmax.
  OfflineDiarizerManager one(noExport.withSpeakers(1));
  one.initialize(loadModels());
  result = one.cluster(handMade(three));
  for (const auto& chunk : *result.chunkEmbeddings) EXPECT_EQ(chunk.speakerId, "S1");

  // One prepared value, two thresholds.
  const PreparedDiarization prepared = handMade(three);
  OfflineDiarizerConfig merging = noExport;
  merging.clustering.threshold = 2.0;
  OfflineDiarizerManager coarse(merging);
  coarse.initialize(loadModels());
  EXPECT_NO_THROW(coarse.cluster(prepared));
  EXPECT_NO_THROW(lenient.cluster(prepared));
}

TEST_F(OfflineManagerTest, DiarizesAThreeVoiceRecordingEndToEnd) {
  // Turns of 3-8 s, one overlap of 1.5 s.
  std::vector<ToneTurn> script;
  const double voices[] = {300, 500, 700};
  double t = 0;
  for (int i = 0; t < 118; ++i) {
    const double length = 3.0 + (i * 7 % 6);
    script.push_back({voices[i % 3], t, std::min(t + length, 120.0)});
    t += length;
  }
  script.push_back({voices[2], script[4].end - 1.5, script[4].end});  // overlap inside turn 4
  const fs::path wav = home_ / "script.wav";
  test_support::audio::writeAudioFile(wav, {render(script, 120, 48000)}, 48000, test_support::audio::FileKind::wavFloat);

  // The temporary sample files go to a folder of the test's own.
  const fs::path scratch = home_ / "tmp";
  fs::create_directories(scratch);
  const char* previousTmp = std::getenv("TMPDIR");
  const std::string savedTmp = previousTmp ? previousTmp : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  const auto restoreTmp = [&] {
    if (previousTmp) {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  };

  OfflineDiarizerManager manager;  // no models: prepares them first
  const DiarizationResult result = manager.process(wav);
  EXPECT_TRUE(fs::is_empty(scratch));
  std::vector<DERSpeakerSegment> reference, hypothesis;
  for (const ToneTurn& turn : script) reference.push_back({std::to_string(static_cast<int>(turn.voice)), turn.start, turn.end});
  std::vector<std::string> order;
  for (const auto& segment : result.segments) {
    hypothesis.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    if (std::find(order.begin(), order.end(), segment.speakerId()) == order.end()) order.push_back(segment.speakerId());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"S1", "S2", "S3"}));
  const DERResult der = DiarizationDER::compute(reference, hypothesis, 0.01, 0.25);
  EXPECT_LT(der.der, 0.05) << "miss " << der.miss << " false alarm " << der.falseAlarm << " confusion " << der.confusion;
  ASSERT_TRUE(result.timings);
  EXPECT_GT(result.timings->audioLoadingSeconds(), 0.0);

  // Two speakers asked for: two speakers.
  OfflineDiarizerManager two(OfflineDiarizerConfig{}.withSpeakers(2));
  two.initialize(loadModels());
  const auto audio16k = render(script, 120, 16000);
  const DiarizationResult pair = two.process(audio16k);
  std::set<std::string> speakers;
  for (const auto& segment : pair.segments) speakers.insert(segment.speakerId());
  EXPECT_EQ(speakers.size(), 2u);
  EXPECT_EQ(pair.timings->audioLoadingSeconds(), 0.0);

  // A failure in clustering (export into a missing folder) still removes the temporary file.
  OfflineDiarizerConfig exporting;
  exporting.exportSettings.embeddingsPath = (home_ / "missing" / "e.json").string();
  OfflineDiarizerManager failing(exporting);
  failing.initialize(loadModels());
  EXPECT_THROW(failing.process(wav), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(scratch));
  restoreTmp();
}

}  // namespace
}  // namespace kestrelvox
