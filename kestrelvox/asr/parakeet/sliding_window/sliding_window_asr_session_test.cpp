#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/hf_client.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using test_support::captureLog;
using test_support::loggedAtWarningOrAbove;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

constexpr const char* kLoading = "Loading ASR models for session...";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool logContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ParakeetScript twoWordScript() {
  ParakeetScript script(kBlank);
  for (int id = 1; id <= 2; ++id) {
    script.on(id * 10, {.token = id, .probability = 0.9f});
    script.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
  }
  return script;
}

// Word 1 ("one") at frame 20, word 2 ("two") at frame 60, in 13 s of audio.
pa::PCMBuffer speechBuffer() {
  std::vector<int> codes(170, 0);
  std::fill_n(codes.begin() + 20, 3, 10);
  std::fill_n(codes.begin() + 60, 3, 20);
  std::vector<float> samples = test_support::audio::audioForFrameCodes(codes, 208000);
  samples.resize(208000);
  const pa::AudioFormat format = *pa::AudioFormat::make(pa::AudioCommonFormat::pcmFloat32, 16000, 1, false);
  auto buffer = *pa::PCMBuffer::make(format, static_cast<std::uint32_t>(samples.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
  return buffer;
}

// An engine that records what the session does with it; loading and
// resetting fail on request, and loading can be held until released.
struct EngineRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StreamingModelVariant> built;
  int loads = 0;
  int resets = 0;
  int cleanups = 0;
  bool failLoad = false;
  bool failReset = false;
  bool holdLoads = false;
};

class FakeEngine final : public StreamingAsrManager {
 public:
  FakeEngine(std::shared_ptr<EngineRecord> record, StreamingModelVariant variant)
      : record_(std::move(record)), variant_(variant) {}

  StreamingModelVariant variant() const { return variant_; }

  std::string displayName() const override { return "fake"; }
  void loadModels() override {
    std::unique_lock lock(record_->mutex);
    ++record_->loads;
    record_->changed.notify_all();
    record_->changed.wait(lock, [&] { return !record_->holdLoads; });
    if (record_->failLoad) throw std::runtime_error("engine models unavailable");
  }
  void appendAudio(const pa::PCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return {}; }
  void reset() override {
    std::lock_guard lock(record_->mutex);
    ++record_->resets;
    if (record_->failReset) throw std::runtime_error("reset failed");
  }
  void cleanup() noexcept override {
    std::lock_guard lock(record_->mutex);
    ++record_->cleanups;
  }
  void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
  std::string getPartialTranscript() const override { return {}; }

 private:
  std::shared_ptr<EngineRecord> record_;
  StreamingModelVariant variant_;
};

// A fixture hub serving a synthetic v3 set as the v3 repository, the
// engine's models root under a private data home, and engines that record
// what happens to them.
class SlidingWindowAsrSessionTest : public testing::Test {
 protected:
  // Returns one file of the served set, for disturbing its transfer.
  std::string serve() {
    const fs::path folder = models_.install(base_.path() / "served");
    hub_.addFolder(remote(), folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) return fs::relative(entry.path(), folder).generic_string();
    }
    return {};
  }
  static std::string remote() { return repository(AsrModelVersion::v3).remotePath(); }

  SlidingWindowAsrSession::EngineFactory fakeEngines() {
    return [record = engines_](StreamingModelVariant variant) -> std::shared_ptr<StreamingAsrManager> {
      {
        std::lock_guard lock(record->mutex);
        record->built.push_back(variant);
      }
      return std::make_shared<FakeEngine>(record, variant);
    };
  }

  test_support::TemporaryDirectory base_;
  test_support::FixtureHub hub_;
  test_support::FixtureHubEnvironment environment_{hub_, base_.path()};
  SyntheticParakeetModels models_{AsrModelVersion::v3, twoWordScript(),
                                  TokenVocabulary{{1, kMark + "one"}, {2, kMark + "two"}}};
  std::shared_ptr<EngineRecord> engines_ = std::make_shared<EngineRecord>();
};

TEST_F(SlidingWindowAsrSessionTest, StreamsOfTwoSourcesShareOneModelLoad) {
  serve();
  std::shared_ptr<SlidingWindowAsrManager> microphone;
  std::shared_ptr<SlidingWindowAsrManager> system;
  const std::string log = captureLog([&] {
    SlidingWindowAsrSession session(fakeEngines());
    microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    const std::size_t traffic = hub_.requests().size();
    system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(hub_.requests().size(), traffic);

    EXPECT_EQ(session.getStream(AudioSource::microphone), microphone);
    EXPECT_EQ(session.getStream(AudioSource::system), system);
    EXPECT_EQ(session.activeStreams(),
              (SlidingWindowAsrSession::StreamMap{{AudioSource::microphone, microphone},
                                                  {AudioSource::system, system}}));
  });
  ASSERT_NE(microphone, system);
  EXPECT_EQ(occurrences(log, kLoading), 1u) << log;
  EXPECT_EQ(occurrences(log, "ASR models loaded successfully"), 1u);
  EXPECT_TRUE(logContains(log, "Created new SlidingWindowAsrSession"));
  EXPECT_TRUE(logContains(log, "Creating new stream for source: microphone"));
  EXPECT_TRUE(logContains(log, "Creating new stream for source: system"));
  EXPECT_TRUE(fs::is_directory(AsrModels::defaultCacheDirectory(AsrModelVersion::v3)));

  // Both run on the shared set, started for their own source.
  EXPECT_EQ(microphone->source(), AudioSource::microphone);
  EXPECT_EQ(system->source(), AudioSource::system);
  for (const auto& stream : {microphone, system}) {
    stream->streamAudio(speechBuffer());
    EXPECT_EQ(stream->finish(), "one two");
  }
}

TEST_F(SlidingWindowAsrSessionTest, SameSourceTwiceReturnsTheFirstStreamWithAWarning) {
  serve();
  SlidingWindowAsrSession session(fakeEngines());
  const auto first = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  std::shared_ptr<SlidingWindowAsrManager> second;
  const std::string log = captureLog([&] {
    second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(5.0, 0.5));
  });
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->config(), SlidingWindowAsrConfig::streaming());
  EXPECT_TRUE(loggedAtWarningOrAbove(
      log, "Stream already exists for source: microphone. Returning existing stream."))
      << log;
  EXPECT_FALSE(logContains(log, kLoading));
  EXPECT_FALSE(logContains(log, "Creating new stream"));
  first->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, EnginesLoadTheirOwnModelsAndTheFirstOneStays) {
  serve();
  std::shared_ptr<StreamingAsrManager> first;
  std::shared_ptr<StreamingAsrManager> again;
  std::shared_ptr<StreamingAsrManager> system;
  const std::string log = captureLog([&] {
    SlidingWindowAsrSession session(fakeEngines());
    first = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    again = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    system = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), first);
    EXPECT_EQ(session.getEngine(AudioSource::system), system);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  });
  EXPECT_EQ(again, first);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeEngine>(first)->variant(), StreamingModelVariant::parakeetEou160ms);
  EXPECT_EQ(engines_->built, (std::vector<StreamingModelVariant>{StreamingModelVariant::parakeetEou160ms,
                                                                  StreamingModelVariant::nemotron560ms}));
  EXPECT_EQ(engines_->loads, 2);
  EXPECT_TRUE(logContains(log, "Creating Parakeet EOU 120M (160ms) engine for source: microphone")) << log;
  EXPECT_TRUE(logContains(log, "Creating Nemotron 0.6B (560ms) engine for source: system"));
  EXPECT_TRUE(loggedAtWarningOrAbove(log, "Engine already exists for source: microphone. Returning existing engine."));
  // The shared Parakeet set is for streams only.
  EXPECT_FALSE(logContains(log, kLoading));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(SlidingWindowAsrSessionTest, OneSourceHoldsAStreamAndAnEngineRemovedApart) {
  serve();
  SlidingWindowAsrSession session(fakeEngines());
  const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  const auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone);

  std::string log = captureLog([&] { session.removeEngine(AudioSource::microphone); });
  EXPECT_TRUE(logContains(log, "Removed engine for source: microphone")) << log;
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  EXPECT_EQ(session.getStream(AudioSource::microphone), stream);
  // Forgotten, not stopped.
  EXPECT_EQ(engines_->resets + engines_->cleanups, 0);

  log = captureLog([&] {
    session.removeStream(AudioSource::system);
    session.removeEngine(AudioSource::system);
  });
  EXPECT_FALSE(logContains(log, "Removed")) << log;
  EXPECT_EQ(session.activeStreams().size(), 1u);

  log = captureLog([&] { session.removeStream(AudioSource::microphone); });
  EXPECT_TRUE(logContains(log, "Removed stream for source: microphone")) << log;
  EXPECT_TRUE(session.activeStreams().empty());
  // The caller's stream still runs.
  stream->streamAudio(speechBuffer());
  EXPECT_EQ(stream->finish(), "one two");
}

TEST_F(SlidingWindowAsrSessionTest, CleanupStopsEverythingEvenAFailingResetAndTheNextStreamLoadsAgain) {
  serve();
  SlidingWindowAsrSession session(fakeEngines());
  const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
  session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::microphone);
  session.createEngine(StreamingModelVariant::parakeetUnified640ms, AudioSource::system);
  engines_->failReset = true;

  std::string log = captureLog([&] { session.cleanup(); });
  EXPECT_EQ(engines_->resets, 2);
  EXPECT_EQ(engines_->cleanups, 0);
  for (const char* line : {"Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrManager cancelled",
                           "Cancelled stream for source: system", "Reset engine for source: microphone",
                           "Reset engine for source: system", "SlidingWindowAsrSession cleanup complete"}) {
    EXPECT_TRUE(logContains(log, line)) << line << "\n" << log;
  }
  EXPECT_LT(log.find("Cancelled stream"), log.find("Reset engine"));
  EXPECT_TRUE(session.activeStreams().empty());
  for (const AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    EXPECT_EQ(session.getStream(source), nullptr);
    EXPECT_EQ(session.getEngine(source), nullptr);
  }

  log = captureLog([&] {
    const auto fresh = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_NE(fresh, stream);
    fresh->cancel();
  });
  EXPECT_EQ(occurrences(log, kLoading), 1u) << log;
}

TEST_F(SlidingWindowAsrSessionTest, FailedCreationsRegisterNothing) {
  SlidingWindowAsrSession session(fakeEngines());

  // Nothing served: the hub's failure reaches the caller, and the session
  // stays empty.
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()));
  EXPECT_TRUE(session.activeStreams().empty());

  // A window longer than the model takes fails when the stream starts.
  serve();
  SlidingWindowAsrConfig tooLong = SlidingWindowAsrConfig::streaming();
  tooLong.chunkSeconds = 30.0;
  try {
    session.createStream(AudioSource::microphone, tooLong);
    ADD_FAILURE() << "no error";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
  }
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);

  engines_->failLoad = true;
  EXPECT_THROW(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system), std::runtime_error);
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);

  // The failures leave nothing in the way of a later try.
  engines_->failLoad = false;
  EXPECT_NE(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system), nullptr);
  const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  EXPECT_EQ(session.getStream(AudioSource::microphone), stream);
  stream->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, CatalogueEngineThatCannotLoadIsNotRegistered) {
  // The default session builds engines from the catalogue; offline and with
  // an empty cache, loading fails.
  HFClient::setOfflineMode(true);
  SlidingWindowAsrSession session;
  const std::string log = captureLog([&] {
    try {
      session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
    }
  });
  EXPECT_TRUE(logContains(log, "Creating Parakeet EOU 120M (160ms) engine for source: microphone")) << log;
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
}

TEST_F(SlidingWindowAsrSessionTest, ConcurrentCreationsForOneSourceGiveOneRecognizer) {
  // The first transfer of one file stalls, so the later calls arrive while
  // the set is still loading.
  const std::string file = serve();
  hub_.disrupt(remote(), file,
                {{.kind = test_support::HubDisruption::Kind::stall, .afterBytes = 0,
                  .stallFor = std::chrono::milliseconds(300)}});
  SlidingWindowAsrSession session(fakeEngines());
  std::shared_ptr<SlidingWindowAsrManager> streams[3];
  const std::string log = captureLog([&] {
    std::vector<std::thread> threads;
    const AudioSource sources[3] = {AudioSource::microphone, AudioSource::system, AudioSource::microphone};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] { streams[i] = session.createStream(sources[i], SlidingWindowAsrConfig::streaming()); });
    }
    for (auto& thread : threads) thread.join();
  });
  EXPECT_EQ(occurrences(log, kLoading), 1u) << log;
  EXPECT_EQ(occurrences(log, "Creating new stream for source: microphone"), 1u) << log;
  ASSERT_NE(streams[0], nullptr);
  EXPECT_EQ(streams[0].get(), streams[2].get());
  EXPECT_NE(streams[0].get(), streams[1].get());
  EXPECT_EQ(session.getStream(AudioSource::microphone).get(), streams[0].get());

  // Engines: the second call waits for the first one's loading.
  engines_->holdLoads = true;
  std::shared_ptr<StreamingAsrManager> engines[2];
  std::thread first([&] {
    engines[0] = session.createEngine(StreamingModelVariant::parakeetEou1280ms, AudioSource::microphone);
  });
  {
    std::unique_lock lock(engines_->mutex);
    engines_->changed.wait(lock, [&] { return engines_->loads == 1; });
  }
  std::thread second([&] {
    engines[1] = session.createEngine(StreamingModelVariant::nemotron2240ms, AudioSource::microphone);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  {
    std::lock_guard lock(engines_->mutex);
    engines_->holdLoads = false;
  }
  engines_->changed.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(engines[0].get(), engines[1].get());
  EXPECT_EQ(engines_->built, std::vector<StreamingModelVariant>{StreamingModelVariant::parakeetEou1280ms});
  for (const auto& stream : streams) stream->cancel();
}

}  // namespace
}  // namespace kestrelvox
