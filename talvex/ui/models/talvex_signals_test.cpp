#include "talvex/ui/models/talvex_signals.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "platform/sys/json_text.h"
#include "platform/sys/system_stats.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/telemetry/orvanta_client.h"
#include "talvex/telemetry/telemetry_preferences.h"
#include "talvex/telemetry/telemetry_session.h"
#include "talvex/ui/models/ruvi_support_information.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/net/local_https_server.h"

namespace talvex {
namespace {

using platform::sys::Bundle;
using platform::sys::DefaultsStore;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
const std::string kMarkerKey = "talvex.session.active.v1.org.example.Dictation";
const std::string kUpdateKey = "talvex.update.pending.v1.org.example.Dictation";

Bundle configuredBundle(std::string endpoint = "https://telemetry.example/base") {
  return Bundle("org.example.Dictation", {{"CFBundleShortVersionString", std::string("1.2")},
                                          {"CFBundleVersion", std::string("45")},
                                          {"TalvexOrvantaEndpoint", std::move(endpoint)},
                                          {"TalvexOrvantaKey", std::string("key-1")}});
}

// Records what reaches the client, in order, as "grant <id> city=<0|1>",
// "revoke" and "event <name>".
class RecordingClient final : public TelemetryClient {
 public:
  void setConsent(bool consent, std::optional<std::string> installationID, bool location) override {
    std::lock_guard lock(mutex);
    if (!consent) {
      calls.push_back("revoke");
    } else {
      calls.push_back("grant " + installationID.value_or("-") + " city=" + (location ? "1" : "0"));
    }
  }
  void event(TalvexEvent event) override {
    std::lock_guard lock(mutex);
    calls.push_back("event " + std::string(toString(event)));
  }
  bool feedback(std::string_view, bool, std::stop_token) override { return true; }

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

class RecordingPresenter final : public SupportPresenter {
 public:
  void presentSupport(const std::string& appName) override { names.push_back(appName); }
  std::vector<std::string> names;
};

class SignalsTest : public ::testing::Test {
 protected:
  // The facade's client work waits in `queue` until the test runs it.
  std::unique_ptr<TalvexSignals> make(const Bundle& bundle = configuredBundle()) {
    return std::make_unique<TalvexSignals>(bundle, *defaults, client,
                                           [this](TalvexSignals::Task task) { queue.post(std::move(task)); });
  }
  std::vector<std::string> delivered() {
    queue.runUntilIdle();
    return client->take();
  }
  std::string identifier() const { return defaults->string(kInstallationKey).value_or("none"); }
  std::string grant(bool city) const { return "grant " + identifier() + " city=" + (city ? "1" : "0"); }

  test_support::TemporaryDirectory folder;
  std::unique_ptr<DefaultsStore> defaults = std::make_unique<DefaultsStore>(folder.path() / "defaults.json");
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  ManualMainExecutor queue;
};

TEST_F(SignalsTest, ABuildWithoutTheServiceKeyIsNotConfiguredAndSendsNothing) {
  defaults->setBool(kMarkerKey, true);
  defaults->setString(kUpdateKey, "45");
  Bundle bundle("org.example.Dictation", {{"CFBundleVersion", std::string("45")},
                                          {"TalvexOrvantaEndpoint", std::string("https://telemetry.example")}});
  auto signals = make(bundle);
  EXPECT_FALSE(signals->configured());
  EXPECT_TRUE(signals->enabled().get());  // the choice is shown, only nothing is sent

  signals->start();
  signals->track(TalvexEvent::dictationStarted);
  EXPECT_EQ(queue.queuedCount(), 0u);
  EXPECT_FALSE(defaults->object(kMarkerKey));
  EXPECT_FALSE(defaults->object(kUpdateKey));
  EXPECT_FALSE(defaults->object(kInstallationKey));

  // With its own client, which has no configuration, a report fails without
  // a request.
  TalvexSignals own(bundle, *defaults);
  EXPECT_FALSE(own.feedback("The form works.", false));
}

TEST_F(SignalsTest, FirstLaunchOfAConfiguredBuildSendsAppOpenedWithANewIdentifierAndCity) {
  auto signals = make();
  EXPECT_TRUE(signals->configured());
  EXPECT_TRUE(signals->enabled().get());
  EXPECT_TRUE(signals->locationEnabled().get());

  signals->start();
  signals->start();  // once per run
  EXPECT_TRUE(std::regex_match(identifier(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_EQ(defaults->object(kMarkerKey), platform::sys::DefaultsValue(true));
  EXPECT_EQ(delivered(), (std::vector<std::string>{grant(true), "event app.opened"}));
}

TEST_F(SignalsTest, UsageOffForgetsTheIdentifierAndOnAgainStartsWithANewOne) {
  auto signals = make();
  signals->start();
  delivered();
  const std::string first = identifier();

  std::vector<bool> heard;
  const Subscription watch = signals->enabled().observe([&](bool value) { heard.push_back(value); });
  signals->setEnabled(false);
  EXPECT_EQ(heard, std::vector<bool>{false});
  EXPECT_FALSE(defaults->object(kInstallationKey));
  EXPECT_FALSE(defaults->object(kMarkerKey));
  EXPECT_EQ(defaults->object(TelemetryPreferences::usageKey), platform::sys::DefaultsValue(false));
  signals->track(TalvexEvent::dictationStarted);  // nothing without consent
  EXPECT_EQ(delivered(), std::vector<std::string>{"revoke"});

  signals->setEnabled(true);
  EXPECT_NE(identifier(), first);
  EXPECT_EQ(defaults->object(kMarkerKey), platform::sys::DefaultsValue(true));
  EXPECT_EQ(delivered(), (std::vector<std::string>{grant(true), "event app.opened"}));
}

TEST_F(SignalsTest, CityOffWhileUsageOnRevokesAndGrantsAgainWithTheSameIdentifier) {
  auto signals = make();
  signals->start();
  delivered();
  const std::string before = identifier();

  signals->setLocationEnabled(false);
  EXPECT_FALSE(signals->locationEnabled().get());
  EXPECT_EQ(defaults->object(TelemetryPreferences::cityKey), platform::sys::DefaultsValue(false));
  signals->track(TalvexEvent::dictationStarted);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"revoke", grant(false), grant(false), "event dictation.started"}));
  EXPECT_EQ(identifier(), before);

  // With usage off, a city change only revokes: nothing is granted.
  signals->setEnabled(false);
  signals->setLocationEnabled(true);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"revoke", "revoke", "revoke"}));
}

TEST_F(SignalsTest, WorkQueuedBeforeAConsentChangeDoesNotActOnTheOldConsent) {
  auto signals = make();
  signals->start();
  signals->track(TalvexEvent::dictationStarted);
  signals->setEnabled(false);  // before either task ran
  EXPECT_EQ(delivered(), std::vector<std::string>{"revoke"});

  // Two city changes in a row: the first one's grant is overtaken.
  signals->setEnabled(true);
  delivered();
  signals->setLocationEnabled(false);
  signals->setLocationEnabled(true);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"revoke", "revoke", grant(true)}));
}

TEST_F(SignalsTest, StartReportsAnUncleanExitAndACompletedUpdate) {
  defaults->setBool(kMarkerKey, true);
  defaults->setString(kUpdateKey, "45");
  auto signals = make();
  signals->start();
  EXPECT_EQ(delivered(),
            (std::vector<std::string>{grant(true), "event app.opened", grant(true), "event app.uncleanexit",
                                      grant(true), "event update.installed"}));
  EXPECT_FALSE(defaults->object(kUpdateKey));

  // The will-terminate handler ends the session cleanly.
  signals->applicationWillTerminate();
  EXPECT_FALSE(defaults->object(kMarkerKey));
}

TEST_F(SignalsTest, UpdateBookkeepingGoesThroughTheSession) {
  auto signals = make();
  signals->start();
  signals->recordUpdateInstallation("46");
  EXPECT_EQ(defaults->string(kUpdateKey), "46");
  signals->clearUpdateInstallation();
  EXPECT_FALSE(defaults->object(kUpdateKey));
}

TEST_F(SignalsTest, ShowSupportSetsTheReportTypeAndNamesTheWindowAfterTheBundle) {
  struct Case {
    Bundle::InfoDictionary info;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{{"CFBundleDisplayName", std::string("Talvex Dictation")}, {"CFBundleName", std::string("Dictation")}},
       "Talvex Dictation"},
      {{{"CFBundleDisplayName", 3.0}, {"CFBundleName", std::string("Dictation")}}, "Dictation"},
      {{}, "Talvex"},
  };
  for (const auto& c : cases) {
    auto signals = make(Bundle("org.example.Dictation", c.info));
    signals->showSupport(true);  // without a presenter only the type changes
    EXPECT_TRUE(signals->feedbackIsBug().get());
    RecordingPresenter presenter;
    signals->setSupportPresenter(&presenter);
    signals->showSupport(false);
    signals->showSupport(true);
    EXPECT_TRUE(signals->feedbackIsBug().get());
    EXPECT_EQ(presenter.names, (std::vector<std::string>{c.name, c.name}));
  }
}

TEST(SignalContext, MemoryClassesReleaseAndIdentity) {
  const std::vector<std::pair<std::uint64_t, std::string>> memory = {
      {8 * GiB, "up_to_8GB"},   {9 * GiB - 1, "up_to_8GB"},  {16 * GiB, "up_to_16GB"}, {24 * GiB, "up_to_32GB"},
      {32 * GiB, "up_to_32GB"}, {33 * GiB, "over_32GB"},     {36 * GiB, "over_32GB"},
  };
  for (const auto& [bytes, expected] : memory) {
    EXPECT_EQ(TalvexSignals::memoryClass(bytes), expected) << bytes;
  }

  const auto withoutShortVersion =
      TalvexSignals::makeContext(Bundle("org.example.Dictation", {{"CFBundleVersion", std::string("45")}}), 16 * GiB);
  EXPECT_EQ(withoutShortVersion.app, "org.example.Dictation");
  EXPECT_EQ(withoutShortVersion.release, "0+45");
  EXPECT_EQ(withoutShortVersion.os, platform::sys::kernelVersion());
  EXPECT_EQ(withoutShortVersion.architecture, platform::sys::buildArchitecture());
  EXPECT_EQ(withoutShortVersion.memoryClass, "up_to_16GB");

  const auto anonymous = TalvexSignals::makeContext(Bundle(std::nullopt, {{"CFBundleShortVersionString", 1.0}}), 0);
  EXPECT_EQ(anonymous.app, "talvex");
  EXPECT_EQ(anonymous.release, "0+0");  // a number is not a version text
}

TEST(SignalContext, ReportDetailsAndSupportInformationName) {
  test_support::TemporaryDirectory folder;
  DefaultsStore defaults(folder.path() / "defaults.json");
  TalvexSignals signals(configuredBundle(), defaults, std::make_shared<RecordingClient>(), [](TalvexSignals::Task) {});
  const AppSignalContext& context = signals.context();
  EXPECT_EQ(signals.reviewedMetadata(), "App: org.example.Dictation\nRelease: 1.2+45\nLinux: " + context.os +
                                            "\nArchitecture: " + context.architecture +
                                            "\nMemory class: " + context.memoryClass);

  const std::string tail =
      "\nLinux: " + platform::sys::kernelVersion() + "\nApp architecture: " + std::string(platform::sys::buildArchitecture());
  struct Case {
    Bundle::InfoDictionary info;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{{"CFBundleShortVersionString", std::string("1.2")}, {"CFBundleVersion", std::string("45")}},
       "Version: 1.2\nBuild: 45"},
      {{{"CFBundleShortVersionString", std::string("1.2")}}, "Version: 1.2\nBuild: Unavailable"},
      {{{"CFBundleShortVersionString", 1.2}, {"CFBundleVersion", std::string("45")}},
       "Version: Unavailable\nBuild: 45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuviSupportInformation::text("Talvex Dictation", Bundle("org.example.Dictation", c.info)),
              "App: Talvex Dictation\n" + c.lines + tail);
  }
}

TEST(SignalsEndToEnd, StartOfAConfiguredBundlePostsAppOpened) {
  test_support::LocalHttpsServer server;
  server.answer("/base/v1/events", test_support::ServerAnswer::with(204));
  test_support::TemporaryDirectory folder;
  DefaultsStore defaults(folder.path() / "defaults.json");
  const Bundle bundle = configuredBundle(server.baseUrl() + "/base");

  auto session = OrvantaClient::defaultSession();
  session.trustedCertificatesFile = server.certificateFile();
  auto client = std::make_shared<OrvantaClient>(
      OrvantaConfiguration::create(server.baseUrl() + "/base", "key-1"),
      TalvexSignals::makeContext(bundle, platform::sys::readHostFacts().physicalMemoryBytes), session);
  TalvexSignals signals(bundle, defaults, client);  // its own worker thread
  signals.start();

  ASSERT_TRUE(server.waitForRequests(1));
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer key-1");
  const auto body = platform::sys::parseJson(request.body);
  EXPECT_EQ(body["name"], "app.opened");
  EXPECT_EQ(body["source"], "org.example.Dictation");
  EXPECT_EQ(body["release"], "1.2+45");
  EXPECT_EQ(body["metadata"]["installation_id"], defaults.string(kInstallationKey).value());
  EXPECT_EQ(body["metadata"]["location_opt_in"], true);
}

}  // namespace
}  // namespace talvex
