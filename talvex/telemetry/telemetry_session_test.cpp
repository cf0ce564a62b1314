#include "talvex/telemetry/telemetry_session.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "talvex/telemetry/telemetry_preferences.h"
#include "test_support/base/temporary_directory.h"

namespace talvex {
namespace {

using platform::sys::DefaultsStore;
using platform::sys::DefaultsValue;

class TelemetryBookkeeping : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder.path() / "defaults.json"; }

  test_support::TemporaryDirectory folder;
  DefaultsStore defaults{folder.path() / "defaults.json"};
};

TEST_F(TelemetryBookkeeping, PreferencesDefaultToOnAndOnlyBooleansCount) {
  EXPECT_EQ(TelemetryPreferences::load(defaults), TelemetryPreferences(true, true));
  EXPECT_TRUE(TelemetryPreferences::load(defaults).effectiveCity());

  defaults.setString(TelemetryPreferences::usageKey, "true");  // text, not a Boolean
  EXPECT_EQ(TelemetryPreferences::load(defaults), TelemetryPreferences(false, true));

  defaults.setBool(TelemetryPreferences::usageKey, false);
  defaults.setBool(TelemetryPreferences::cityKey, true);
  const auto stored = TelemetryPreferences::load(defaults);
  EXPECT_FALSE(stored.usage);
  EXPECT_TRUE(stored.city);
  EXPECT_FALSE(stored.effectiveCity());

  std::ofstream(file()) << R"({"talvex.usageConsent.v1": 1, "talvex.cityConsent.v1": [true]})";
  EXPECT_EQ(TelemetryPreferences::load(DefaultsStore(file())), TelemetryPreferences(false, false));
}

TEST_F(TelemetryBookkeeping, SessionStartReportsAMarkerLeftByTheLastRun) {
  {
    TelemetrySession first(defaults, "org.example.App");
    EXPECT_EQ(first.markerKey(), "talvex.session.active.v1.org.example.App");
    EXPECT_FALSE(first.start(true));
    EXPECT_EQ(defaults.object(first.markerKey()), DefaultsValue(true));
    EXPECT_FALSE(first.start(true));  // once per run
    // The run ends without finish(), as in a crash.
  }
  DefaultsStore nextRun(file());
  TelemetrySession second(nextRun, "org.example.App");
  EXPECT_TRUE(second.start(true));
  EXPECT_EQ(nextRun.object(second.markerKey()), DefaultsValue(true));  // marked again for this run
  second.finish();
  EXPECT_FALSE(nextRun.object(second.markerKey()));

  DefaultsStore thirdRun(file());
  EXPECT_FALSE(TelemetrySession(thirdRun, "org.example.App").start(true));

  // Sessions of other applications keep their own marker.
  EXPECT_FALSE(TelemetrySession(thirdRun, "org.example.Other").start(true));
}

TEST_F(TelemetryBookkeeping, OnlyTheBooleanTrueMarkerMeansUnclean) {
  TelemetrySession probe(defaults, "app");
  defaults.setString(probe.markerKey(), "true");
  EXPECT_FALSE(probe.start(true));
  EXPECT_EQ(defaults.object(probe.markerKey()), DefaultsValue(true));
}

TEST_F(TelemetryBookkeeping, StartingOrTurningOffWithTelemetryOffRemovesMarkerAndPendingUpdate) {
  TelemetrySession session(defaults, "app");
  defaults.setBool(session.markerKey(), true);
  defaults.setString(session.updateKey(), "245");
  EXPECT_FALSE(session.start(false));
  EXPECT_FALSE(defaults.object(session.markerKey()));
  EXPECT_FALSE(defaults.object(session.updateKey()));

  session.setEnabled(true);  // after the start: marks the running session
  EXPECT_EQ(defaults.object(session.markerKey()), DefaultsValue(true));
  session.recordUpdateInstallation("246");
  session.setEnabled(false);
  EXPECT_FALSE(defaults.object(session.markerKey()));
  EXPECT_FALSE(defaults.object(session.updateKey()));

  TelemetrySession notStarted(defaults, "other");
  notStarted.setEnabled(true);  // the start will mark it
  EXPECT_FALSE(defaults.object(notStarted.markerKey()));
}

TEST_F(TelemetryBookkeeping, OnlyValidBuildNumbersAreRecordedAndOnlyWhileTelemetryIsOn) {
  const std::vector<std::pair<std::string, bool>> versions = {
      {"1", true},         {"245", true},        {"1.2.3", true},      {std::string(64, '9'), true},
      {"", false},         {"1.2-beta", false},  {"1..2", false},      {".5", false},
      {"1.2.", false},     {"v1", false},        {" 1", false},        {std::string(65, '9'), false},
      {"1.2\n", false},    {"\xD9\xA1", false},  // a digit of another script
  };
  for (const auto& [version, valid] : versions) {
    TelemetrySession session(defaults, "app");
    session.start(true);
    session.recordUpdateInstallation(version);
    EXPECT_EQ(defaults.string(session.updateKey()).has_value(), valid) << version;
    session.clearUpdateInstallation();
  }
  TelemetrySession off(defaults, "app");
  off.start(false);
  off.recordUpdateInstallation("245");
  EXPECT_FALSE(defaults.object(off.updateKey()));
}

TEST_F(TelemetryBookkeeping, ConsumingAnUpdateAnswersOnceAndAlwaysForgetsIt) {
  struct Case {
    std::string recorded;
    std::string running;
    bool installed;
  };
  for (const auto& c : std::vector<Case>{{"245", "245", true}, {"245", "246", false}, {"245", "", false},
                                         {"1.2", "1.2", true}, {"", "245", false}}) {
    TelemetrySession session(defaults, "app");
    session.start(true);
    if (!c.recorded.empty()) session.recordUpdateInstallation(c.recorded);
    EXPECT_EQ(session.consumeUpdateInstallation(c.running), c.installed) << c.recorded << " / " << c.running;
    EXPECT_FALSE(defaults.object(session.updateKey()));
    EXPECT_FALSE(session.consumeUpdateInstallation(c.running));  // the record is gone
  }

  // A pending value that is not text reads as none, and is removed all the same.
  TelemetrySession session(defaults, "app");
  session.start(true);
  defaults.setBool(session.updateKey(), true);
  EXPECT_FALSE(session.consumeUpdateInstallation("245"));
  EXPECT_FALSE(defaults.object(session.updateKey()));
}

TEST_F(TelemetryBookkeeping, InstallationIdentifierKeepsAStoredUuidAndReplacesAnythingElse) {
  const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  defaults.setString(kInstallationKey, lower);
  EXPECT_EQ(installationIdentifier(defaults), lower);
  EXPECT_EQ(defaults.string(kInstallationKey), lower);

  for (const auto& stored : {std::string("not-a-uuid"), std::string("E621E1F8C36C495A93FC0C247A3E6E5F"), std::string()}) {
    defaults.setString(kInstallationKey, stored);
    const std::string created = installationIdentifier(defaults);
    EXPECT_NE(created, stored);
    EXPECT_TRUE(kestrelvox::Uuid::parse(created)) << created;
    EXPECT_EQ(created, kestrelvox::Uuid::parse(created)->toString());  // upper case
    EXPECT_EQ(defaults.string(kInstallationKey), created);
    EXPECT_EQ(installationIdentifier(defaults), created);  // stable once stored
  }
  defaults.remove(kInstallationKey);
  defaults.setBool(kInstallationKey, true);
  EXPECT_TRUE(kestrelvox::Uuid::parse(installationIdentifier(defaults)));
}

}  // namespace
}  // namespace talvex
