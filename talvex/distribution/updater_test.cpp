#include "talvex/distribution/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/files.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/distribution/gzip_for_tests.h"
#include "test_support/base/permission_override.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/net/local_https_server.h"
#include "test_support/ui/signals_fixture.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LocalHttpsServer;
using test_support::ServerAnswer;
using Code = UpdaterError::Code;

const std::string kFeed = "/feed.json";
const std::string kRunningBuild = "244";
const std::string kOldExecutable = "#!/bin/sh\necho old build\n";

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    std::size_t length = 32;
    publicKey_.resize(length);
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(publicKey_.data()), &length);
  }
  const std::string& publicKey() const { return publicKey_; }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string publicKey_;
};

std::string base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

using testing_gzip::gzipped;

std::string newExecutable(const std::string& version) { return "#!/bin/sh\necho build " + version + "\n"; }

// The delegate and the user driver, recording every call as a line and
// answering as told.
class Recorder : public UpdaterDelegate, public UpdateUserDriver {
 public:
  UpdateChoice foundChoice = UpdateChoice::install;
  UpdateChoice readyChoice = UpdateChoice::install;
  bool postpone = false;

  std::vector<std::string> allowedSystemProfileKeys() override {
    record("profile");
    return {};
  }
  void didFindValidUpdate(const UpdateItem& item) override { record("found " + item.version); }
  void didDownloadUpdate(const UpdateItem& item) override { record("downloaded " + item.version); }
  void willInstallUpdate(const UpdateItem& item) override { record("will install " + item.version); }
  void didAbortWithError(const UpdaterError& error) override {
    {
      std::lock_guard lock(mutex_);
      abortError_ = error;
    }
    record("abort " + std::to_string(error.rawCode()));
  }
  void didFinishUpdateCycle(const std::optional<UpdaterError>& error) override {
    record(error ? "finish " + std::to_string(error->rawCode()) : "finish");
  }
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> resume) override {
    {
      std::lock_guard lock(mutex_);
      resume_ = std::move(resume);
    }
    record("postpone? " + item.version);
    return postpone;
  }

  void showUpdateFound(const UpdateItem& item, bool userInitiated, std::function<void(UpdateChoice)> reply) override {
    record(std::string(userInitiated ? "user" : "automatic") + " dialog found " + item.version);
    reply(foundChoice);
  }
  void showUpToDate() override { record("dialog up to date"); }
  void showReadyToInstall(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override {
    record("dialog ready " + item.version);
    reply(readyChoice);
  }
  void showUpdaterError(const UpdaterError& error) override {
    record("dialog error " + std::to_string(error.rawCode()));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool saw(const std::string& event) const {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // Waits for the end of the cycle, whatever it was.
  bool waitForFinish() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::any_of(events_.begin(), events_.end(), [](const std::string& e) { return e.starts_with("finish"); });
    });
  }
  std::optional<UpdaterError> abortError() const {
    std::lock_guard lock(mutex_);
    return abortError_;
  }
  std::function<void()> resume() const {
    std::lock_guard lock(mutex_);
    return resume_;
  }

 private:
  void record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::optional<UpdaterError> abortError_;
  std::function<void()> resume_;
};

// A running app and its publisher: an executable in a folder of its own, a
// cache, a defaults store, an HTTPS server for the feed and the downloads,
// and the key that signs them.
struct Publisher {
  test_support::TemporaryDirectory folder;
  LocalHttpsServer server;
  SigningKey key;
  fs::path executable = folder.path() / "app" / "talvex";
  fs::path cache = folder.path() / "cache" / "updates";
  fs::path defaultsFile = folder.path() / "defaults.json";
  Recorder recorder;
  std::atomic<int> relaunches{0};
  std::mutex relaunchMutex;
  fs::path relaunched;
  std::thread::id relaunchThread;
  // The relaunch fails with this description.
  std::optional<std::string> relaunchFailure;

  Publisher() {
    fs::create_directories(executable.parent_path());
    platform::sys::writeFileAtomically(executable, kOldExecutable);
    fs::permissions(executable, fs::perms(0755));
  }

  std::string url(const std::string& path) const { return server.baseUrl() + path; }

  // A feed item for `payload` served at `path`, signed unless told otherwise.
  json item(const std::string& version, const std::string& path, const std::string& payload, bool sign = true) {
    json entry = {
        {"version", version}, {"shortVersion", "1." + version}, {"url", url(path)}, {"length", payload.size()}};
    if (sign) entry["edSignature"] = base64(key.sign(payload));
    return entry;
  }
  // Publishes a build: its gzip payload at /builds/<version>.gz and its item.
  json publish(const std::string& version) {
    const std::string payload = gzipped(newExecutable(version));
    const std::string path = "/builds/" + version + ".gz";
    serve(path, payload);
    return item(version, path, payload);
  }
  void serve(const std::string& path, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServerAnswer answer = ServerAnswer::with(200, std::move(headers));
    answer.body = body;
    answer.contentType = "application/gzip";
    server.answer(path, answer);
  }
  void feed(const json& items) { feedText(json{{"items", items}}.dump()); }
  void feedText(const std::string& text) {
    ServerAnswer answer = ServerAnswer::with(200);
    answer.body = text;
    answer.contentType = "application/json";
    server.answer(kFeed, answer);
  }

  UpdaterConfiguration configuration() {
    UpdaterConfiguration configuration;
    configuration.feedUrl = url(kFeed);
    configuration.publicKey = key.publicKey();
    configuration.currentBuild = kRunningBuild;
    configuration.cacheFolder = cache;
    configuration.executablePath = executable;
    configuration.network.trustedCertificatesFile = server.certificateFile();
    configuration.relaunch = [this](const fs::path& path) {
      std::lock_guard lock(relaunchMutex);
      relaunched = path;
      relaunchThread = std::this_thread::get_id();
      ++relaunches;
      if (relaunchFailure) throw UpdaterError(UpdaterError::Code::relaunchFailed, *relaunchFailure);
    };
    return configuration;
  }

  std::string executableContent() const { return platform::sys::readFile(executable); }
  std::vector<fs::path> cachedFiles() const {
    std::vector<fs::path> files;
    if (fs::exists(cache)) {
      for (const auto& entry : fs::directory_iterator(cache)) files.push_back(entry.path());
    }
    return files;
  }
  std::vector<fs::path> besideExecutable() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(executable.parent_path())) files.push_back(entry.path().filename());
    return files;
  }
};

using test_support::WithoutPermissionOverride;

TEST(Updater, ChecksDownloadsVerifiesAndInstallsOnlyASignedNewerBuildServedWhereTheFeedSays) {
  struct Case {
    std::string name;
    // Publishes the feed and the files; returns a path that must never be requested, if any.
    std::function<std::string(Publisher&)> setUp;
    std::optional<Code> abort;  // none: the build 246 installs
    std::string message;        // part of the abort's description
    UpdateChoice foundChoice = UpdateChoice::install;
  };
  const std::vector<Case> cases = {
      {"newest of several builds installs",
       [](Publisher& p) {
         p.feed(json::array({p.publish("245"), p.publish("246"), p.publish("243")}));
         return "/builds/245.gz";
       },
       std::nullopt, ""},
      {"same build",
       [](Publisher& p) {
         p.feed(json::array({p.publish("244")}));
         return "/builds/244.gz";
       },
       Code::noUpdateFound, "no build newer than 244"},
      {"older builds only",
       [](Publisher& p) {
         // 9 is below 244 in the first group.
         p.feed(json::array({p.publish("243"), p.publish("9.9.9")}));
         return "/builds/243.gz";
       },
       Code::noUpdateFound, ""},
      {"user declines",
       [](Publisher& p) {
         p.feed(json::array({p.publish("246")}));
         return "/builds/246.gz";
       },
       Code::installationCancelled, "", UpdateChoice::later},
      {"bad signature",
       [](Publisher& p) {
         json entry = p.publish("246");
         entry["edSignature"] = base64(p.key.sign("something else"));
         p.feed(json::array({entry}));
         return "";
       },
       Code::badSignature, "does not carry a valid signature"},
      {"signed by another key",
       [](Publisher& p) {
         const std::string payload = gzipped(newExecutable("246"));
         p.serve("/builds/246.gz", payload);
         json entry = p.item("246", "/builds/246.gz", payload, false);
         entry["edSignature"] = base64(SigningKey().sign(payload));
         p.feed(json::array({entry}));
         return "";
       },
       Code::badSignature, ""},
      {"signature that is not Base64",
       [](Publisher& p) {
         json entry = p.publish("246");
         entry["edSignature"] = " " + entry["edSignature"].get<std::string>();
         p.feed(json::array({entry}));
         return "";
       },
       Code::badSignature, ""},
      {"unsigned item",
       [](Publisher& p) {
         const std::string payload = gzipped(newExecutable("246"));
         p.serve("/builds/246.gz", payload);
         p.feed(json::array({p.item("246", "/builds/246.gz", payload, false)}));
         return "/builds/246.gz";
       },
       Code::unsignedUpdate, "is not signed"},
      {"feed announces another length",
       [](Publisher& p) {
         json entry = p.publish("246");
         entry["length"] = entry["length"].get<std::uint64_t>() - 1;
         p.feed(json::array({entry}));
         return "";
       },
       Code::wrongLength, "bytes instead of"},
      {"truncated body",
       [](Publisher& p) {
         json entry = p.publish("246");
         const std::string payload = gzipped(newExecutable("246"));
         p.serve("/builds/246.gz", payload.substr(0, payload.size() / 2));
         p.feed(json::array({entry}));
         return "";
       },
       Code::wrongLength, ""},
      {"http download address",
       [](Publisher& p) {
         json entry = p.publish("246");
         entry["url"] = "http://127.0.0.1:" + std::to_string(p.server.port()) + "/builds/246.gz";
         p.feed(json::array({entry}));
         return "/builds/246.gz";
       },
       Code::insecureAddress, "not offered at an https address"},
      {"feed redirects",
       [](Publisher& p) {
         p.server.answer(kFeed, ServerAnswer::with(302, {{"Location", p.url("/elsewhere.json")}}));
         p.serve("/elsewhere.json", json{{"items", json::array({p.publish("246")})}}.dump());
         return "/elsewhere.json";
       },
       Code::feedUnavailable, "redirects to another address"},
      {"download redirects",
       [](Publisher& p) {
         json entry = p.publish("246");
         p.server.answer("/builds/246.gz", ServerAnswer::with(302, {{"Location", p.url("/mirror/246.gz")}}));
         p.serve("/mirror/246.gz", gzipped(newExecutable("246")));
         p.feed(json::array({entry}));
         return "/mirror/246.gz";
       },
       Code::downloadFailed, "redirects to another address"},
      {"download missing",
       [](Publisher& p) {
         json entry = p.publish("246");
         p.server.answer("/builds/246.gz", ServerAnswer::with(404));
         p.feed(json::array({entry}));
         return "";
       },
       Code::downloadFailed, "HTTP status 404"},
      {"feed is not JSON",
       [](Publisher& p) {
         p.feedText("<rss version=\"2.0\"></rss>");
         return "";
       },
       Code::invalidFeed, "The update feed is invalid: it is not JSON."},
      {"feed item lacks a field",
       [](Publisher& p) {
         json entry = p.publish("246");
         entry.erase("url");
         p.feed(json::array({entry}));
         return "/builds/246.gz";
       },
       Code::invalidFeed, "item 1 has no \"url\"."},
      {"payload is not gzip",
       [](Publisher& p) {
         const std::string payload = newExecutable("246");  // signed, but not packed
         p.serve("/builds/246.gz", payload);
         p.feed(json::array({p.item("246", "/builds/246.gz", payload)}));
         return "";
       },
       Code::installationFailed, "not valid gzip data"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publisher p;
    const std::string neverRequested = c.setUp(p);
    p.recorder.foundChoice = c.foundChoice;
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    Updater updater(p.configuration(), defaults, p.recorder, p.recorder);
    updater.start();
    ASSERT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    ASSERT_TRUE(p.recorder.waitForFinish()) << ::testing::PrintToString(p.recorder.events());
    const auto events = p.recorder.events();

    if (!c.abort) {
      EXPECT_EQ(events, (std::vector<std::string>{"found 246", "user dialog found 246", "downloaded 246",
                                                  "postpone? 246", "will install 246", "postpone? 246", "finish"}));
      EXPECT_EQ(p.executableContent(), newExecutable("246"));
      EXPECT_EQ(fs::status(p.executable).permissions(), fs::perms(0755));
      EXPECT_EQ(p.relaunches.load(), 1);
      EXPECT_EQ(p.relaunched, p.executable);
      EXPECT_EQ(p.besideExecutable(), std::vector<fs::path>{"talvex"}) << "no temporary file is left";
    } else {
      const auto error = p.recorder.abortError();
      ASSERT_TRUE(error) << ::testing::PrintToString(events);
      EXPECT_EQ(error->code(), *c.abort) << error->what();
      EXPECT_EQ(error->domain(), kUpdaterErrorDomain);
      EXPECT_NE(std::string(error->what()).find(c.message), std::string::npos) << error->what();
      EXPECT_EQ(events.back(), "finish " + std::to_string(static_cast<int>(*c.abort)));
      EXPECT_EQ(p.recorder.saw("dialog up to date"), *c.abort == Code::noUpdateFound);
      EXPECT_EQ(p.recorder.saw("dialog error " + std::to_string(static_cast<int>(*c.abort))), !error->isQuiet());
      EXPECT_EQ(p.executableContent(), kOldExecutable);
      EXPECT_EQ(p.relaunches.load(), 0);
    }
    EXPECT_TRUE(p.cachedFiles().empty()) << "a download never outlives its cycle";
    if (!neverRequested.empty()) {
      EXPECT_TRUE(p.server.requestsTo(neverRequested).empty()) << neverRequested;
    }
    EXPECT_TRUE(updater.canCheckForUpdates());
  }
}

TEST(Updater, AnUnwritableInstallFolderAbortsAndLeavesTheOldExecutableWhole) {
  Publisher p;
  p.feed(json::array({p.publish("246")}));
  platform::sys::DefaultsStore defaults(p.defaultsFile);
  fs::permissions(p.executable.parent_path(), fs::perms(0555));
  std::optional<Updater> updater;
  {
    const WithoutPermissionOverride unprivileged;  // the updater's thread is made inside
    updater.emplace(p.configuration(), defaults, p.recorder, p.recorder);
    updater->start();
  }
  updater->checkForUpdates();
  ASSERT_TRUE(p.recorder.waitForFinish());
  fs::permissions(p.executable.parent_path(), fs::perms(0755));

  const auto error = p.recorder.abortError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Code::installationFailed) << error->what();
  EXPECT_NE(std::string(error->what()).find(p.executable.string()), std::string::npos) << error->what();
  EXPECT_TRUE(p.recorder.saw("will install 246"));
  EXPECT_EQ(p.executableContent(), kOldExecutable);
  EXPECT_EQ(p.besideExecutable(), std::vector<fs::path>{"talvex"});
  EXPECT_EQ(p.relaunches.load(), 0);
  EXPECT_TRUE(p.cachedFiles().empty());
}

// Runs posted calls one by one on its own thread, as an application's main
// thread would.
class QueueThread {
 public:
  QueueThread() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~QueueThread() {
    thread_.request_stop();
    changed_.notify_all();
  }
  void post(std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return !calls_.empty(); })) {
      auto call = std::move(calls_.front());
      calls_.erase(calls_.begin());
      lock.unlock();
      call();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::function<void()>> calls_;
  std::jthread thread_;
};

TEST(Updater, APostponedRelaunchWaitsForItsHandlerAndInstallsOnce) {
  Publisher p;
  p.feed(json::array({p.publish("246")}));
  p.recorder.postpone = true;
  platform::sys::DefaultsStore defaults(p.defaultsFile);
  std::mutex threadsMutex;
  std::vector<std::thread::id> callbackThreads;
  QueueThread mainThread;
  auto configuration = p.configuration();
  configuration.callbackExecutor = [&](std::function<void()> call) {
    mainThread.post([&, call = std::move(call)] {
      {
        std::lock_guard lock(threadsMutex);
        callbackThreads.push_back(std::this_thread::get_id());
      }
      call();
    });
  };
  Updater updater(configuration, defaults, p.recorder, p.recorder);
  std::atomic<bool> canCheck{false};
  const auto observation = updater.observe(UpdaterProperty::canCheckForUpdates, [&](bool value) { canCheck = value; });
  updater.start();
  updater.checkForUpdates();
  ASSERT_TRUE(p.recorder.waitFor("postpone? 246"));

  // Held: nothing installed, no end of cycle, no second cycle.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(p.recorder.saw("will install 246"));
  EXPECT_FALSE(p.recorder.waitFor("finish", 0ms));
  EXPECT_EQ(p.executableContent(), kOldExecutable);
  EXPECT_FALSE(updater.canCheckForUpdates());
  EXPECT_FALSE(canCheck);
  updater.checkForUpdates();
  EXPECT_EQ(p.server.requestsTo(kFeed).size(), 1U);
  EXPECT_EQ(p.cachedFiles().size(), 1U) << "the verified download waits";

  const auto resume = p.recorder.resume();
  std::thread other(resume);
  resume();
  other.join();

  // In place, and asked again right before the relaunch: still held.
  const auto questions = [&] {
    const auto events = p.recorder.events();
    return std::count(events.begin(), events.end(), "postpone? 246");
  };
  for (int i = 0; i < 1000 && questions() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(questions(), 2);
  EXPECT_EQ(p.executableContent(), newExecutable("246"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.relaunches.load(), 0);
  EXPECT_FALSE(p.recorder.waitFor("finish", 0ms));
  resume();  // the first question's handler, again: nothing

  // The relaunch runs where its handler is called: on the main thread.
  const auto relaunch = p.recorder.resume();
  mainThread.post([relaunch] {
    relaunch();
    relaunch();
  });
  ASSERT_TRUE(p.recorder.waitFor("finish"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.relaunches.load(), 1);
  EXPECT_EQ(p.relaunchThread, mainThread.id());
  const auto events = p.recorder.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "will install 246"), 1);
  EXPECT_TRUE(p.cachedFiles().empty());
  EXPECT_TRUE(updater.canCheckForUpdates());
  for (int i = 0; i < 500 && !canCheck; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(canCheck);
  std::lock_guard lock(threadsMutex);
  EXPECT_FALSE(callbackThreads.empty());
  for (const auto id : callbackThreads) EXPECT_EQ(id, mainThread.id());
}

TEST(Updater, DestroyingTheUpdaterEndsAStalledDownloadOrAHeldInstallationPromptly) {
  for (const bool stallDownload : {true, false}) {
    SCOPED_TRACE(stallDownload ? "stalled download" : "held installation");
    Publisher p;
    const json entry = p.publish("246");
    if (stallDownload) {
      ServerAnswer held = ServerAnswer::held(200);
      held.body = "never sent";
      p.server.answer("/builds/246.gz", held);
    }
    p.feed(json::array({entry}));
    p.recorder.postpone = true;
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    auto updater = std::make_unique<Updater>(p.configuration(), defaults, p.recorder, p.recorder);
    updater->start();
    updater->checkForUpdates();
    if (stallDownload) {
      ASSERT_TRUE(p.server.waitForRequests(2));
    } else {
      ASSERT_TRUE(p.recorder.waitFor("postpone? 246"));
    }
    const auto before = std::chrono::steady_clock::now();
    updater.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(p.cachedFiles().empty());
    EXPECT_FALSE(p.recorder.waitFor("finish", 0ms));
    // A handler that outlives the updater does nothing.
    if (const auto resume = p.recorder.resume()) resume();
    EXPECT_EQ(p.executableContent(), kOldExecutable);
    p.server.releaseHeldRequests();
  }
}

TEST(Updater, AutomaticSettingsPersistAndAutomaticChecksRunOnceADay) {
  Publisher p;
  p.feed(json::array({p.publish("246")}));
  {
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    Updater updater(p.configuration(), defaults, p.recorder, p.recorder);
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());
    updater.setAutomaticallyChecksForUpdates(true);
    updater.setAutomaticallyDownloadsUpdates(true);
  }
  EXPECT_TRUE(p.server.requests().empty()) << "nothing is checked before start";

  // A new engine on the same store: the settings hold, and with no check on
  // record one runs at start, downloading without asking and then offering
  // to install; "later" defers it.
  {
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    p.recorder.readyChoice = UpdateChoice::later;
    Updater updater(p.configuration(), defaults, p.recorder, p.recorder);
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(updater.automaticallyDownloadsUpdates());
    std::atomic<int> downloadsSetting{-1};
    const auto observation = updater.observe(UpdaterProperty::automaticallyDownloadsUpdates,
                                             [&](bool value) { downloadsSetting = value ? 1 : 0; });
    EXPECT_EQ(downloadsSetting.load(), 1);
    updater.start();
    ASSERT_TRUE(p.recorder.waitForFinish());
    EXPECT_EQ(p.recorder.events(), (std::vector<std::string>{"found 246", "downloaded 246", "dialog ready 246",
                                                             "abort 4008", "finish 4008"}));
    EXPECT_EQ(p.executableContent(), kOldExecutable);
    EXPECT_TRUE(p.cachedFiles().empty());
  }

  // Checked a moment ago: no check at start.
  {
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    Updater updater(p.configuration(), defaults, p.recorder, p.recorder);
    updater.start();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.server.requestsTo(kFeed).size(), 1U);
  }

  // Checked more than a day ago: a check at start; without automatic
  // downloads the user is asked first.
  {
    platform::sys::DefaultsStore defaults(p.defaultsFile);
    const auto dayAndHourAgo =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - 25h).time_since_epoch());
    defaults.setString(kLastCheckKey, std::to_string(dayAndHourAgo.count()));
    Recorder recorder;
    recorder.foundChoice = UpdateChoice::later;
    Updater updater(p.configuration(), defaults, recorder, recorder);
    updater.setAutomaticallyDownloadsUpdates(false);
    updater.start();
    ASSERT_TRUE(recorder.waitForFinish());
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"found 246", "automatic dialog found 246", "abort 4007", "finish 4007"}));
    EXPECT_EQ(p.server.requestsTo(kFeed).size(), 2U);
  }
}

TEST(Updater, StartRefusesAnUnusableConfigurationWithADescription) {
  Publisher p;
  platform::sys::DefaultsStore defaults(p.defaultsFile);
  platform::sys::writeFileAtomically(p.folder.path() / "file", "not a folder");
  struct Case {
    std::string name;
    std::function<void(UpdaterConfiguration&)> change;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http feed", [&](UpdaterConfiguration& c) { c.feedUrl = "http://127.0.0.1/feed.json"; },
       Code::invalidConfiguration, "is not an https address"},
      {"feed without host", [](UpdaterConfiguration& c) { c.feedUrl = "https:///feed.json"; },
       Code::invalidConfiguration, "is not an https address"},
      {"short key", [](UpdaterConfiguration& c) { c.publicKey.pop_back(); }, Code::invalidConfiguration,
       "32-byte Ed25519"},
      {"no running build", [](UpdaterConfiguration& c) { c.currentBuild.clear(); }, Code::invalidConfiguration,
       "running build number"},
      {"cache folder cannot be made",
       [&](UpdaterConfiguration& c) { c.cacheFolder = p.folder.path() / "file" / "updates"; },
       Code::cacheFolderUnavailable, "cannot be made at " + (p.folder.path() / "file" / "updates").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = p.configuration();
    c.change(configuration);
    Updater updater(configuration, defaults, p.recorder, p.recorder);
    try {
      updater.start();
      ADD_FAILURE() << "started";
    } catch (const UpdaterError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();
  }
  EXPECT_TRUE(p.server.requests().empty());
}

// The application's update controller over the real updater, on a main loop
// whose clock moves with the real one, and a host that says whether it is
// busy.
struct ControlledUpdate {
  Publisher p;
  platform::sys::DefaultsStore defaults{p.defaultsFile};
  testing::SignalsFixture signals;
  ManualMainExecutor executor;
  std::atomic<bool> busy{false};
  // What the host answers when asked whether it is busy.
  std::function<bool()> isBusy = [this] { return busy.load(); };
  std::shared_ptr<AppUpdates> updates;

  ControlledUpdate() { p.feed(json::array({p.publish("246")})); }

  // Starts the controller and a check the user asked for; the recorder
  // answers the dialogs: install what is found.
  void startAndCheck() {
    const platform::sys::Bundle bundle("org.example.Dictation",
                                       {{std::string(kUpdateFeedUrlInfoKey), p.url(kFeed)},
                                        {std::string(kUpdatePublicKeyInfoKey), base64(p.key.publicKey())}});
    const std::shared_ptr<UpdateUserDriver> driver(&p.recorder, [](UpdateUserDriver*) {});
    updates = AppUpdates::make(executor, *signals.telemetry, bundle,
                               updaterEngineFactory(p.configuration(), defaults, driver, executor));
    updates->start([this] { return isBusy(); });
    ASSERT_TRUE(updates->available().get()) << updates->message().get();
    ASSERT_TRUE(runUntil([&] { return updates->canCheck().get(); }, 5s));
    updates->check();
  }

  // Checks `done`, then moves the main loop on by a step, until it holds.
  static constexpr auto kStep = 10ms;
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; !done(); waited += kStep) {
      if (waited > limit) return false;
      std::this_thread::sleep_for(kStep);
      executor.advance(kStep);
    }
    return true;
  }
};

TEST(Updater, AnUpdateHeldByTheControllerInstallsAboutASecondAfterTheHostTurnsIdle) {
  ControlledUpdate c;
  c.busy = true;
  c.startAndCheck();
  ASSERT_TRUE(c.runUntil([&] { return c.updates->hasPendingInstallation().get(); }, 10s));
  EXPECT_TRUE(c.p.recorder.saw("user dialog found 246"));
  EXPECT_EQ(c.updates->message().get(), "Update ready. Waiting for active work to finish.");

  c.runUntil([] { return false; }, 1500ms);
  EXPECT_EQ(c.p.relaunches.load(), 0);
  EXPECT_EQ(c.p.executableContent(), kOldExecutable);

  c.busy = false;
  const auto idleAt = c.executor.now();
  ASSERT_TRUE(c.runUntil([&] { return !c.updates->hasPendingInstallation().get(); }, 5s));
  EXPECT_LE(c.executor.now() - idleAt, 1s + ControlledUpdate::kStep);
  EXPECT_EQ(c.updates->message().get(), "Installing update\u2026");
  ASSERT_TRUE(c.runUntil([&] { return c.p.relaunches.load() == 1; }, 5s));
  EXPECT_EQ(c.p.executableContent(), newExecutable("246"));
}

TEST(Updater, WorkStartedWhileTheUpdateIsWrittenHoldsTheRelaunchUntilItEnds) {
  ControlledUpdate c;
  // Idle when asked first; a dictation starts while the file is written and
  // is still running when the host is asked again.
  std::atomic<bool> dictationEnded{false};
  c.isBusy = [&] { return c.p.executableContent() == newExecutable("246") && !dictationEnded; };
  c.startAndCheck();
  ASSERT_TRUE(c.runUntil([&] { return c.updates->hasPendingInstallation().get(); }, 10s));
  EXPECT_EQ(c.updates->message().get(), "Update ready. Waiting for active work to finish.");
  c.runUntil([] { return false; }, 1500ms);
  EXPECT_EQ(c.p.relaunches.load(), 0) << "the dictation is not cut short";

  dictationEnded = true;
  ASSERT_TRUE(c.runUntil([&] { return c.p.relaunches.load() == 1; }, 5s));
}

TEST(Updater, ARelaunchThatFailsLeavesTheAppRunningAndSaysWhy) {
  ControlledUpdate c;
  const std::string failure = "The updated app could not be started: Permission denied.";
  c.p.relaunchFailure = failure;
  c.startAndCheck();
  ASSERT_TRUE(c.runUntil([&] { return c.p.relaunches.load() == 1; }, 10s));
  ASSERT_TRUE(c.runUntil([&] { return c.updates->message().get() == failure; }, 5s)) << c.updates->message().get();
  EXPECT_TRUE(c.p.recorder.saw("dialog error 4102"));
  EXPECT_FALSE(c.updates->hasPendingInstallation().get());
  EXPECT_TRUE(c.runUntil([&] { return c.updates->canCheck().get(); }, 5s)) << "the cycle ended";
}

TEST(UpdaterConfiguration, ComesFromTheBundleAndTheCacheHome) {
  test_support::TemporaryDirectory cacheHome;
  ASSERT_EQ(setenv("XDG_CACHE_HOME", cacheHome.path().c_str(), 1), 0);
  const std::string key(32, '\x07');
  const platform::sys::Bundle bundle("org.example.Dictation",
                                     {{std::string(kUpdateFeedUrlInfoKey), std::string("https://u.example/feed.json")},
                                      {std::string(kUpdatePublicKeyInfoKey), base64(key)},
                                      {"CFBundleVersion", std::string("245")}});
  const auto configuration = UpdaterConfiguration::fromBundle(bundle);
  EXPECT_EQ(configuration.feedUrl, "https://u.example/feed.json");
  EXPECT_EQ(configuration.publicKey, key);
  EXPECT_EQ(configuration.currentBuild, "245");
  EXPECT_EQ(configuration.cacheFolder, cacheHome.path() / "org.example.Dictation" / "updates");

  const auto bare = UpdaterConfiguration::fromBundle(platform::sys::Bundle(std::nullopt, {}));
  EXPECT_TRUE(bare.feedUrl.empty());
  EXPECT_TRUE(bare.publicKey.empty());
  EXPECT_EQ(bare.cacheFolder, cacheHome.path() / "talvex" / "updates");
  const auto badKey = UpdaterConfiguration::fromBundle(
      platform::sys::Bundle("../x", {{std::string(kUpdatePublicKeyInfoKey), " " + base64(key)}}));
  EXPECT_TRUE(badKey.publicKey.empty());
  EXPECT_EQ(badKey.cacheFolder, cacheHome.path() / "talvex" / "updates");
}

}  // namespace
}  // namespace talvex
