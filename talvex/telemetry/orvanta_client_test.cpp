#include "talvex/telemetry/orvanta_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/json_text.h"
#include "test_support/net/local_https_server.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LocalHttpsServer;
using test_support::ServedRequest;
using test_support::ServerAnswer;

const std::string kEvents = "/base/v1/events";
const std::string kFeedback = "/base/v1/feedback";

AppSignalContext testContext() {
  return AppSignalContext{"org.example.App", "1.2+45", "6.1.0", "x86_64", "up_to_16GB"};
}

std::optional<OrvantaConfiguration> configurationFor(const LocalHttpsServer& server) {
  return OrvantaConfiguration::create(server.baseUrl() + "/base", "key-1");
}

// A client of `server` with the production session settings, trusting the
// server's certificate.
std::unique_ptr<OrvantaClient> clientFor(const LocalHttpsServer& server) {
  auto session = OrvantaClient::defaultSession();
  session.trustedCertificatesFile = server.certificateFile();
  return std::make_unique<OrvantaClient>(configurationFor(server), testContext(), session);
}

std::vector<std::string> eventNames(const std::vector<ServedRequest>& requests) {
  std::vector<std::string> names;
  for (const auto& request : requests) names.push_back(platform::sys::parseJson(request.body).value("name", ""));
  return names;
}

std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

TEST(OrvantaConfiguration, AcceptsOnlyAPlainHttpsEndpointAndAOneLineKey) {
  struct Case {
    std::string endpoint;
    std::string key;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"https://telemetry.example:8443/api/path", "k", true},
      {"https://telemetry.example", " key with blanks ", true},
      {"http://telemetry.example/api", "k", false},
      {"HTTPS://telemetry.example/api", "k", false},  // the scheme is compared as written
      {"https://telemetry.example/api?x=1", "k", false},
      {"https://telemetry.example/api?", "k", false},
      {"https://telemetry.example/api#part", "k", false},
      {"https://telemetry.example/api#", "k", false},
      {"https://user@telemetry.example/api", "k", false},
      {"https://user:secret@telemetry.example/api", "k", false},
      {"https://:secret@telemetry.example/api", "k", false},
      {"https:///api", "k", false},
      {"telemetry.example/api", "k", false},
      {"", "k", false},
      {"https://telemetry.example/api", "", false},
      {"https://telemetry.example/api", "key\n", false},
  };
  for (const auto& c : cases) {
    const auto configuration = OrvantaConfiguration::create(c.endpoint, c.key);
    EXPECT_EQ(configuration.has_value(), c.valid) << c.endpoint << " / " << c.key;
    if (configuration) {
      EXPECT_EQ(configuration->key(), c.key);
    }
  }

  // The request path is one more component, with exactly one slash before it.
  for (const auto& [endpoint, address] : std::vector<std::pair<std::string, std::string>>{
           {"https://t.example", "https://t.example/v1/events"},
           {"https://t.example/", "https://t.example/v1/events"},
           {"https://t.example:8443/base", "https://t.example:8443/base/v1/events"},
           {"https://t.example/base/", "https://t.example/base/v1/events"}}) {
    EXPECT_EQ(OrvantaConfiguration::create(endpoint, "k")->address("v1/events"), address);
  }
}

TEST(TalvexEvent, RawNamesRoundTripInDeclarationOrder) {
  std::vector<std::string> names;
  for (const TalvexEvent event : allTalvexEvents()) {
    names.emplace_back(toString(event));
    EXPECT_EQ(talvexEventFromString(toString(event)), event);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app.opened", "dictation.started", "update.found", "update.downloaded",
                                             "update.installed", "update.failed", "app.uncleanexit"}));
  EXPECT_FALSE(talvexEventFromString("App.Opened"));
  EXPECT_FALSE(talvexEventFromString(""));
}

TEST(OrvantaClient, DropsEventsWithoutConsentConfigurationOrInstallation) {
  LocalHttpsServer server;
  server.answer(kEvents, ServerAnswer::with(204));
  auto session = OrvantaClient::defaultSession();
  session.trustedCertificatesFile = server.certificateFile();

  OrvantaClient noConsent(configurationFor(server), testContext(), session);
  noConsent.event(TalvexEvent::appOpened);
  OrvantaClient noConfiguration(std::nullopt, testContext(), session);
  noConfiguration.setConsent(true, "ID", true);
  noConfiguration.event(TalvexEvent::appOpened);
  OrvantaClient noInstallation(configurationFor(server), testContext(), session);
  noInstallation.setConsent(true, std::nullopt, true);
  noInstallation.event(TalvexEvent::appOpened);
  OrvantaClient revoked(configurationFor(server), testContext(), session);
  revoked.setConsent(true, "ID", true);
  revoked.setConsent(false, std::nullopt, false);
  revoked.event(TalvexEvent::appOpened);
  for (const OrvantaClient* client : {&noConsent, &noConfiguration, &noInstallation, &revoked}) {
    EXPECT_EQ(client->pendingCount(), 0u);
  }
  // No worker was started, so nothing can arrive later.
  EXPECT_TRUE(server.requests().empty());
  // Feedback without a configuration fails without a request.
  EXPECT_FALSE(noConfiguration.feedback("hello", false));
  EXPECT_TRUE(server.requests().empty());

  // With all three, the event goes out.
  OrvantaClient ready(configurationFor(server), testContext(), session);
  ready.setConsent(true, "ID", false);
  ready.event(TalvexEvent::appOpened);
  EXPECT_TRUE(server.waitForRequests(1));
}

TEST(OrvantaClient, EventBodyIsTheEnvelopeWithNameEmptyPropertiesAndFiveMetadataEntries) {
  LocalHttpsServer server;
  server.answer(kEvents, ServerAnswer::with(204));
  auto client = clientFor(server);
  client->setConsent(true, "inst/1", true);
  client->event(TalvexEvent::dictationStarted);
  ASSERT_TRUE(server.waitForRequests(1));
  client->setConsent(true, "inst/1", false);
  client->event(TalvexEvent::updateFound);
  ASSERT_TRUE(server.waitForRequests(2));

  const auto requests = server.requests();
  const ServedRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, kEvents);
  EXPECT_EQ(first.header("Authorization"), "Bearer key-1");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // Compact, with the slash of the identifier escaped.
  EXPECT_NE(first.body.find(R"("installation_id":"inst\/1")"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("inst/1"), std::string::npos);

  const json body = platform::sys::parseJson(first.body);
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"name", "source", "release", "timestamp", "metadata", "properties"}));
  EXPECT_EQ(body["name"], "dictation.started");
  EXPECT_EQ(body["source"], "org.example.App");
  EXPECT_EQ(body["release"], "1.2+45");
  EXPECT_EQ(body["properties"], json::object());
  EXPECT_EQ(body["metadata"], (json{{"os", "6.1.0"},
                                    {"architecture", "x86_64"},
                                    {"memory_class", "up_to_16GB"},
                                    {"installation_id", "inst/1"},
                                    {"location_opt_in", true}}));
  EXPECT_TRUE(std::regex_match(body["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));

  const json second = platform::sys::parseJson(requests[1].body);
  EXPECT_EQ(second["name"], "update.found");
  EXPECT_EQ(second["metadata"]["location_opt_in"], false);
}

TEST(OrvantaClient, TimestampIsTheRecordingTimeInUtc) {
  LocalHttpsServer server;
  server.answer(kEvents, ServerAnswer::with(204));
  // Far from UTC, so that local time would show.
  ::setenv("TZ", "XYZ-5:30", 1);
  ::tzset();
  auto client = clientFor(server);
  client->setConsent(true, "ID", false);
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  client->event(TalvexEvent::appOpened);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(server.waitForRequests(1));

  std::tm parts{};
  const std::string stamp = platform::sys::parseJson(server.requests()[0].body)["timestamp"];
  ASSERT_TRUE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts)) << stamp;
  const auto recorded = std::chrono::system_clock::from_time_t(timegm(&parts));
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_GE(recorded, before);
  EXPECT_LE(recorded, after);
}

TEST(OrvantaClient, KeepsTheNewest64EventsWhileTheWorkersRequestHangs) {
  LocalHttpsServer server;
  server.script(kEvents, {ServerAnswer::held()});
  server.answer(kEvents, ServerAnswer::with(204));
  auto client = clientFor(server);
  client->setConsent(true, "ID", false);
  client->event(TalvexEvent::updateFound);  // in flight until released
  ASSERT_TRUE(server.waitForRequests(1));

  client->event(TalvexEvent::appOpened);  // the oldest waiting: gives way
  for (int i = 0; i < 63; ++i) client->event(TalvexEvent::dictationStarted);
  client->event(TalvexEvent::updateInstalled);
  EXPECT_EQ(client->pendingCount(), 64u);

  server.releaseHeldRequests();
  ASSERT_TRUE(server.waitForRequests(65));
  std::this_thread::sleep_for(100ms);
  const auto names = eventNames(server.requests());
  ASSERT_EQ(names.size(), 65u);
  EXPECT_EQ(names.front(), "update.found");
  EXPECT_EQ(std::count(names.begin(), names.end(), "dictation.started"), 63);
  EXPECT_EQ(std::count(names.begin(), names.end(), "app.opened"), 0);
  EXPECT_EQ(names.back(), "update.installed");
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST(OrvantaClient, RevokingDuringARequestEmptiesTheQueueAndTheOldWorkerLeavesTheNewOneAlone) {
  LocalHttpsServer server;
  server.script(kEvents, {ServerAnswer::held(), ServerAnswer::held()});
  server.answer(kEvents, ServerAnswer::with(204));
  auto client = clientFor(server);
  client->setConsent(true, "FIRST", false);
  client->event(TalvexEvent::updateFound);
  ASSERT_TRUE(server.waitForRequests(1));
  client->event(TalvexEvent::dictationStarted);
  client->event(TalvexEvent::dictationStarted);
  EXPECT_EQ(client->pendingCount(), 2u);

  client->setConsent(false, std::nullopt, false);
  EXPECT_EQ(client->pendingCount(), 0u);
  // Granted again at once: the stopped worker is still winding down while a new one starts.
  client->setConsent(true, "SECOND", false);
  client->event(TalvexEvent::appOpened);
  ASSERT_TRUE(server.waitForRequests(2));

  // Waits for the running worker; a second worker would post it at once.
  client->event(TalvexEvent::updateInstalled);
  EXPECT_FALSE(server.waitForRequests(3, 300ms));
  EXPECT_EQ(client->pendingCount(), 1u);

  server.releaseHeldRequests();
  ASSERT_TRUE(server.waitForRequests(3));
  std::this_thread::sleep_for(100ms);
  const auto requests = server.requests();
  EXPECT_EQ(eventNames(requests), (std::vector<std::string>{"update.found", "app.opened", "update.installed"}));
  EXPECT_EQ(platform::sys::parseJson(requests[2].body)["metadata"]["installation_id"], "SECOND");
}

TEST(OrvantaClient, AnEventThatFailedIsNotSentAgain) {
  LocalHttpsServer server;
  server.script(kEvents, {ServerAnswer::with(500)});
  server.answer(kEvents, ServerAnswer::with(204));
  auto client = clientFor(server);
  client->setConsent(true, "ID", false);
  client->event(TalvexEvent::updateFailed);
  ASSERT_TRUE(server.waitForRequests(1));
  client->event(TalvexEvent::appOpened);
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_FALSE(server.waitForRequests(3, 200ms));
  EXPECT_EQ(eventNames(server.requests()), (std::vector<std::string>{"update.failed", "app.opened"}));
}

TEST(OrvantaClient, OnlyA2xxAnswerOfATrustedServerCountsAsDelivered) {
  LocalHttpsServer server;
  server.answer("/landing", ServerAnswer::with(204));
  struct Case {
    ServerAnswer answer;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {ServerAnswer::with(204), true},
      {ServerAnswer::with(200), true},
      {ServerAnswer::with(404), false},
      {ServerAnswer::with(500), false},
      {ServerAnswer::with(302, {{"Location", "/landing"}}), false},
      {ServerAnswer::with(307, {{"Location", server.baseUrl() + "/landing"}}), false},
  };
  auto client = clientFor(server);
  for (const auto& c : cases) {
    server.script(kFeedback, {c.answer});
    EXPECT_EQ(client->feedback("hello", false), c.delivered) << c.answer.status;
  }
  EXPECT_EQ(server.requestsTo(kFeedback).size(), cases.size());
  EXPECT_TRUE(server.requestsTo("/landing").empty());  // the key never follows a redirect

  // The system store does not trust the test server.
  server.answer(kFeedback, ServerAnswer::with(204));
  OrvantaClient untrusting(configurationFor(server), testContext());
  EXPECT_FALSE(untrusting.feedback("hello", false));
  EXPECT_EQ(server.requestsTo(kFeedback).size(), cases.size());
}

TEST(OrvantaClient, FeedbackBodyHasTheTrimmedMessageAndNoInstallationData) {
  LocalHttpsServer server;
  server.answer(kFeedback, ServerAnswer::with(204));
  auto client = clientFor(server);
  client->setConsent(true, "ID", true);  // consent data never travels with feedback
  EXPECT_TRUE(client->feedback(" \n\t\u2003see https://x.example/a \u00A0\r\n", true));
  EXPECT_TRUE(client->feedback("plain", false));

  const auto requests = server.requestsTo(kFeedback);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_NE(requests[0].body.find(R"(https:\/\/x.example\/a)"), std::string::npos) << requests[0].body;
  const json body = platform::sys::parseJson(requests[0].body);
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"message", "category", "source", "release", "timestamp", "metadata"}));
  EXPECT_EQ(body["message"], "see https://x.example/a");
  EXPECT_EQ(body["category"], "bug");
  EXPECT_EQ(body["metadata"], (json{{"os", "6.1.0"}, {"architecture", "x86_64"}, {"memory_class", "up_to_16GB"}}));
  EXPECT_EQ(platform::sys::parseJson(requests[1].body)["category"], "feedback");
  EXPECT_EQ(client->pendingCount(), 0u);  // not queued
}

TEST(OrvantaClient, FeedbackLengthIsCountedInUtf16UnitsAfterTrimming) {
  LocalHttpsServer server;
  server.answer(kFeedback, ServerAnswer::with(204));
  auto client = clientFor(server);
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::string message;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"  ", false},
      {"\n\u3000\t", false},
      {"  " + std::string(1998, 'a') + emoji + " \n", true},  // 2000 units
      {std::string(1999, 'a') + emoji, false},                // 2001
      {std::string(2000, '\xC3') , false},                     // not UTF-8: cannot be serialized
      {std::string(1000, 'a') + std::string(1000, 'b'), true},
  };
  std::size_t expectedRequests = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(client->feedback(c.message, false), c.sent) << c.message.size();
    if (c.sent) ++expectedRequests;
  }
  EXPECT_EQ(server.requests().size(), expectedRequests);
}

TEST(OrvantaClient, DestroyingTheClientStopsARequestInFlight) {
  LocalHttpsServer server;
  server.answer(kEvents, ServerAnswer::held());
  auto client = clientFor(server);
  client->setConsent(true, "ID", false);
  client->event(TalvexEvent::appOpened);
  ASSERT_TRUE(server.waitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace talvex
