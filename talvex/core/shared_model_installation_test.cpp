#include "talvex/core/shared_model_installation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/ml/ml_error.h"
#include "platform/sys/files.h"
#include "talvex/core/local_transcriber.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/process/holder_process.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lock taken from another open of the file, as another process would.
class ForeignHolder {
 public:
  explicit ForeignHolder(const fs::path& lockFile) : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot take the lock");
  }
  ~ForeignHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool lockIsFree(const fs::path& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

TEST(SharedModelInstallation, WithoutAHolderTheLockIsTakenAtOnce) {
  test_support::TemporaryDirectory root;
  // The folder does not exist yet.
  const fs::path lockFile = root / "Kestrelvox" / "Models" / kParakeetInstallLockName;
  int waits = 0;
  bool heldDuringOperation = false;
  const int result = SharedModelInstallation::withExclusiveAccess(lockFile, [&] { ++waits; }, [&] {
    heldDuringOperation = !lockIsFree(lockFile);
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(heldDuringOperation);
  EXPECT_EQ(waits, 0);
  struct stat info {};
  ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~umask) << "readable by the other users of the models folder";
  EXPECT_TRUE(lockIsFree(lockFile));
}

TEST(SharedModelInstallation, AThrowingOperationReleasesTheLock) {
  test_support::TemporaryDirectory root;
  const fs::path lockFile = root / kParakeetInstallLockName;
  EXPECT_THROW(SharedModelInstallation::withExclusiveAccess(lockFile, {}, [] { throw std::logic_error("failed"); }),
               std::logic_error);
  EXPECT_TRUE(lockIsFree(lockFile));
}

TEST(SharedModelInstallation, AWaitingCallerCanBeCancelledAndHoldsNothing) {
  test_support::TemporaryDirectory root;
  const fs::path lockFile = root / kParakeetInstallLockName;
  ForeignHolder holder(lockFile);
  std::stop_source cancel;
  std::atomic<int> waits{0};
  bool ran = false;
  Clock::time_point cancelledAt;
  std::jthread canceller([&] {
    while (waits == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);  // into the polling
    cancelledAt = Clock::now();
    cancel.request_stop();
  });
  EXPECT_THROW(SharedModelInstallation::withExclusiveAccess(
                   lockFile, [&] { ++waits; }, [&] { ran = true; }, cancel.get_token()),
               kestrelvox::CancellationError);
  EXPECT_LT(Clock::now() - cancelledAt, 300ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(waits, 1);

  // Released by its holder, the lock is taken at once by the next caller.
  holder.release();
  int laterWaits = 0;
  SharedModelInstallation::withExclusiveAccess(lockFile, [&] { ++laterWaits; }, [] {});
  EXPECT_EQ(laterWaits, 0);
}

TEST(SharedModelInstallation, CancelledBeforeTheLockOpensNothing) {
  test_support::TemporaryDirectory root;
  const fs::path lockFile = root / "Models" / kParakeetInstallLockName;
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_THROW(SharedModelInstallation::withExclusiveAccess(lockFile, {}, [] {}, cancel.get_token()),
               kestrelvox::CancellationError);
  EXPECT_FALSE(fs::exists(lockFile.parent_path()));
}

// ---- Installing the model under the lock ----

using kestrelvox::AsrModelVersion;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

ParakeetScript helloScript() {
  ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  return script;
}

std::vector<float> hello() {
  std::vector<int> codes(20, 0);
  std::fill_n(codes.begin() + 5, 3, 10);
  return test_support::parakeet::audioForFrameCodes(codes, 25600);
}

// The lock holder program in a process of its own, told to let go through
// its standard input.
class HolderProcess : public test_support::process::HolderProcess {
 public:
  explicit HolderProcess(std::vector<std::string> arguments)
      : test_support::process::HolderProcess(TALVEX_INSTALL_LOCK_HOLDER, std::move(arguments)) {}
};

// A private data home and a fixture hub that serves the synthetic set.
class ModelInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = models_.install(home_ / "served");
    hub_.addFolder(kestrelvox::Repo::parakeetV3.remotePath(), served_);
  }
  fs::path modelsRoot() const { return home_.path() / "Kestrelvox" / "Models"; }
  fs::path lockFile() const { return modelsRoot() / kParakeetInstallLockName; }

  test_support::TemporaryDirectory home_;
  test_support::FixtureHub hub_;
  test_support::FixtureHubEnvironment environment_{hub_, home_.path()};
  SyntheticParakeetModels models_{AsrModelVersion::v3, helloScript(), {{1, kMark + "hello"}}};
  fs::path served_;
};

TEST_F(ModelInstallation, DownloadsWhatIsMissingThenLoadsUnderTheLock) {
  EXPECT_FALSE(LocalTranscriber::isInstalled());
  LocalTranscriber transcriber;
  bool waited = false;
  transcriber.install([&] { waited = true; });
  EXPECT_FALSE(waited);
  EXPECT_TRUE(LocalTranscriber::isInstalled());
  EXPECT_FALSE(hub_.requests().empty());
  EXPECT_TRUE(fs::exists(lockFile()));
  EXPECT_TRUE(lockIsFree(lockFile()));
  // Loaded by the installation: the transcriber does not load again.
  const int loads = models_.preprocessorProgram().loadCount();
  EXPECT_EQ(transcriber.transcribeSamples(hello()), "hello");
  EXPECT_EQ(models_.preprocessorProgram().loadCount(), loads);
}

TEST_F(ModelInstallation, WaitsForAnotherAppThatInstallsTheModel) {
  HolderProcess holder({lockFile().string(), served_.string(), LocalTranscriber::modelDirectory().string()});
  ASSERT_TRUE(holder.waitUntilLocked());

  LocalTranscriber transcriber;
  std::atomic<int> waits{0};
  std::atomic<bool> done{false};
  Clock::time_point finished;
  std::jthread installing([&] {
    transcriber.install([&] { ++waits; });
    finished = Clock::now();
    done = true;
  });
  while (waits == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);  // a few polls
  EXPECT_FALSE(done);
  const auto released = Clock::now();
  holder.release();
  installing.join();
  EXPECT_EQ(waits, 1);
  // Picked up within a few polls of the release, with the model loaded: a
  // loaded machine stretches both the holder's exit and the loading.
  EXPECT_LT(finished - released, 5s);
  // The holder installed the model: nothing was downloaded.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(transcriber.transcribeSamples(hello()), "hello");
}

TEST_F(ModelInstallation, ADamagedInstallationIsDownloadedOnceMore) {
  using Kind = platform::ml::ModelLoadError::Kind;
  struct Case {
    const char* name;
    Kind failure;
    bool repairedByDownload;
    bool downloads;
    bool installs;
  } cases[] = {
      {"corrupt, repaired", Kind::corruptBundle, true, true, true},
      {"corrupt for good", Kind::corruptBundle, false, true, false},
      {"unsupported here", Kind::unsupported, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models_.install(modelsRoot());
    hub_.clearRequests();
    auto& encoder = *models_.encoderProgram();
    encoder.failLoads(c.failure, "Injected load failure");
    std::atomic<bool> stop{false};
    // The forced download fetches the set again: it is whole from then on.
    std::jthread repair([&] {
      while (!stop) {
        if (c.repairedByDownload && !hub_.requests().empty()) {
          encoder.failLoads(std::nullopt);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    LocalTranscriber transcriber;
    if (c.installs) {
      EXPECT_NO_THROW(transcriber.install());
      EXPECT_EQ(transcriber.transcribeSamples(hello()), "hello");
    } else if (c.failure == Kind::unsupported) {
      try {
        transcriber.install();
        ADD_FAILURE() << "installed";
      } catch (const platform::ml::ModelLoadError& error) {
        EXPECT_EQ(error.kind(), Kind::unsupported);
        EXPECT_STREQ(error.what(), "Injected load failure");
      }
    } else {
      EXPECT_ANY_THROW(transcriber.install());
    }
    stop = true;
    repair.join();
    encoder.failLoads(std::nullopt);
    EXPECT_EQ(!hub_.requests().empty(), c.downloads);
    EXPECT_TRUE(lockIsFree(lockFile()));
  }
}

TEST_F(ModelInstallation, ADamagedSetIsReportedAndTheNextPreparationDownloadsItOnce) {
  using Kind = platform::ml::ModelLoadError::Kind;
  const fs::path vocabulary =
      LocalTranscriber::modelDirectory() /
      kestrelvox::modelFileNames(AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8).vocabulary;
  for (const bool bundle : {true, false}) {
    SCOPED_TRACE(bundle ? "a damaged bundle" : "an unreadable vocabulary");
    models_.install(modelsRoot());
    hub_.clearRequests();
    auto& encoder = *models_.encoderProgram();
    if (bundle) {
      encoder.failLoads(Kind::corruptBundle, "Compiled model is corrupt: blob record at offset 64");
    } else {
      std::ofstream(vocabulary, std::ios::trunc) << R"({"0": "<blank>", "1": )";
    }
    LocalTranscriber transcriber;
    try {
      transcriber.preload();
      ADD_FAILURE() << "loaded";
    } catch (const TranscriptionError& error) {
      EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelDamaged);
      EXPECT_STREQ(error.what(),
                   "The speech model on this computer is damaged. Prepare Parakeet again to download it once more.");
      EXPECT_NE(error.detail().find(bundle ? "blob record" : "not valid JSON"), std::string::npos) << error.detail();
    }
    EXPECT_TRUE(hub_.requests().empty()) << "nothing is fetched without asking";
    EXPECT_THROW(transcriber.transcribeSamples(hello()), TranscriptionError) << "a dictation does not download";
    EXPECT_TRUE(hub_.requests().empty());

    // Preparing again deletes the set and fetches it, once.
    std::jthread repair([&](std::stop_token stop) {
      while (!stop.stop_requested() && hub_.requests().empty()) std::this_thread::sleep_for(1ms);
      encoder.failLoads(std::nullopt);
    });
    EXPECT_NO_THROW(transcriber.preload());
    repair.request_stop();
    repair.join();
    EXPECT_FALSE(hub_.requests().empty());
    EXPECT_EQ(transcriber.transcribeSamples(hello()), "hello");
    EXPECT_TRUE(lockIsFree(lockFile()));
  }
}

// "Prepare Parakeet again" for a set with one damaged weight file: the
// listing's hashes tell which file to fetch again, and the repair the user
// asked for is no error.
TEST_F(ModelInstallation, ARepairFetchesOnlyTheFilesThatDoNotMatchTheListing) {
  const std::string repository = kestrelvox::Repo::parakeetV3.remotePath();
  const std::string weights =
      kestrelvox::modelFileNames(AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8).encoder +
      "/weights/weight.bin";
  std::string content(50000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  hub_.addFile(repository, weights, content);
  models_.install(modelsRoot());
  // Of the right size, so that only its hash tells it is damaged.
  std::ofstream(LocalTranscriber::modelDirectory() / weights, std::ios::binary) << std::string(content.size(), 'x');
  auto& encoder = *models_.encoderProgram();
  encoder.failLoads(platform::ml::ModelLoadError::Kind::corruptBundle, "Compiled model is corrupt: weights");
  // The weights fetched again mend the encoder.
  const std::string weightsPath = "/" + repository + "/resolve/main/" + weights;
  hub_.handle(weightsPath, [&](const test_support::HubRequest&) {
    encoder.failLoads(std::nullopt);
    return test_support::HubAnswer::with(200, content, {{"ETag", "\"w1\""}});
  });
  LocalTranscriber transcriber;
  EXPECT_THROW(transcriber.preload(), TranscriptionError);
  hub_.clearRequests();

  const std::string log = test_support::captureStderr([&] { EXPECT_NO_THROW(transcriber.preload()); });
  EXPECT_EQ(log.find("[ERROR] [Kestrelvox.LocalTranscriber]"), std::string::npos) << log;
  std::vector<std::string> fetched;
  for (const auto& request : hub_.requests()) {
    if (request.path.find("/resolve/main/") != std::string::npos) fetched.push_back(request.path);
  }
  EXPECT_EQ(fetched, std::vector<std::string>{weightsPath});
  EXPECT_EQ(platform::sys::readFile(LocalTranscriber::modelDirectory() / weights), content);
  EXPECT_EQ(transcriber.transcribeSamples(hello()), "hello");
  EXPECT_TRUE(lockIsFree(lockFile()));
}

// A dictation that waits for a repair which the user then cancels was not
// cancelled itself: it goes on with the set as the repair left it.
TEST_F(ModelInstallation, ADictationWaitingForACancelledRepairIsNotCancelled) {
  const std::string vocabulary =
      kestrelvox::modelFileNames(AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8).vocabulary;
  models_.install(modelsRoot());
  std::ofstream(LocalTranscriber::modelDirectory() / vocabulary, std::ios::trunc) << "{";
  LocalTranscriber transcriber;
  EXPECT_THROW(transcriber.preload(), TranscriptionError) << "found damaged";
  const std::string repository = kestrelvox::Repo::parakeetV3.remotePath();
  hub_.disrupt(repository, vocabulary, {{.kind = test_support::HubDisruption::Kind::stall, .afterBytes = 1}});

  std::stop_source cancelRepair;
  std::atomic<bool> repairCancelled{false};
  std::jthread repair([&] {
    try {
      transcriber.preload(cancelRepair.get_token());
    } catch (const kestrelvox::CancellationError&) {
      repairCancelled = true;
    }
  });
  const std::string vocabularyPath = "/" + repository + "/resolve/main/" + vocabulary;
  while (hub_.requestsTo(vocabularyPath).empty()) std::this_thread::sleep_for(1ms);
  std::exception_ptr dictationFailure;
  std::jthread dictation([&] {
    try {
      transcriber.transcribeSamples(hello());
    } catch (...) {
      dictationFailure = std::current_exception();
    }
  });
  std::this_thread::sleep_for(200ms);  // joins the repair in flight
  cancelRepair.request_stop();
  repair.join();
  dictation.join();
  EXPECT_TRUE(repairCancelled);
  ASSERT_TRUE(dictationFailure);
  EXPECT_FALSE(kestrelvox::isCancellation(dictationFailure));
  try {
    std::rethrow_exception(dictationFailure);
  } catch (const TranscriptionError& error) {
    EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelDamaged) << "the set is damaged until repaired";
  } catch (...) {
    ADD_FAILURE() << "not a transcription error";
  }
  EXPECT_TRUE(lockIsFree(lockFile()));
}

}  // namespace
}  // namespace talvex
