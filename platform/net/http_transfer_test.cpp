#include "platform/net/http_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "test_support/hub/fixture_hub.h"
#include "test_support/net/local_https_server.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureHub;
using test_support::HubAnswer;
using test_support::LocalHttpsServer;
using test_support::ServerAnswer;

HttpRequest get(const std::string& url, std::chrono::duration<double> timeout = 5s) {
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  return request;
}

NetError::Code failureCode(HttpTransfer& transfer, std::stop_token token = {}) {
  try {
    transfer.run({}, token);
  } catch (const NetError& error) {
    return error.code();
  }
  ADD_FAILURE() << "the transfer did not fail";
  return NetError::Code::unknown;
}

TEST(HttpTransfer, HeadArrivesBeforeTheStreamedBody) {
  FixtureHub hub;
  HubAnswer answer;
  answer.status = 203;
  answer.headers = {{"X-Thing", "value"}};
  answer.body = std::string(300000, 'x');
  hub.script("/file", {answer});

  std::vector<std::string> events;
  std::size_t received = 0;
  HttpTransfer transfer(get(hub.baseUrl() + "/file"));
  HttpTransfer::Handlers handlers;
  handlers.onResponse = [&](const HttpResponse& response) {
    events.push_back("head");
    EXPECT_EQ(response.statusCode, 203);
    EXPECT_EQ(response.header("x-THING"), "value");
    EXPECT_EQ(response.expectedContentLength, 300000);
    return true;
  };
  handlers.onData = [&](std::string_view chunk) {
    if (events.back() != "data") events.push_back("data");
    received += chunk.size();
    return true;
  };
  const HttpResponse response = transfer.run(handlers);
  EXPECT_EQ(events, (std::vector<std::string>{"head", "data"}));
  EXPECT_EQ(received, 300000u);
  EXPECT_EQ(response.url, hub.baseUrl() + "/file");
}

TEST(HttpTransfer, RefusingTheHeadSkipsTheBodyAndEmptyBodiesStillHaveAHead) {
  FixtureHub hub;
  HubAnswer big;
  big.body = std::string(1 << 20, 'b');
  HubAnswer empty;
  empty.status = 416;
  hub.script("/big", {big});
  hub.script("/empty", {empty});

  bool dataSeen = false;
  HttpTransfer::Handlers refuse;
  refuse.onResponse = [](const HttpResponse&) { return false; };
  refuse.onData = [&](std::string_view) { return dataSeen = true; };
  HttpTransfer first(get(hub.baseUrl() + "/big"));
  EXPECT_EQ(first.run(refuse).statusCode, 200);
  EXPECT_FALSE(dataSeen);

  int heads = 0;
  HttpTransfer::Handlers count;
  count.onResponse = [&](const HttpResponse&) { return ++heads > 0; };
  HttpTransfer second(get(hub.baseUrl() + "/empty"));
  EXPECT_EQ(second.run(count).statusCode, 416);
  EXPECT_EQ(heads, 1);
}

TEST(HttpTransfer, IdleTimeOutEndsAStalledBodyButNotASlowOne) {
  FixtureHub hub;
  HubAnswer stalled;
  stalled.body = std::string(1000, 's');
  stalled.stallAfter = 10;
  stalled.stallFor = 5s;
  HubAnswer slow = stalled;
  slow.stallFor = 150ms;
  hub.script("/stalled", {stalled});
  hub.script("/slow", {slow});

  HttpTransfer stalledTransfer(get(hub.baseUrl() + "/stalled", 300ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureCode(stalledTransfer), NetError::Code::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto result = fetchData(get(hub.baseUrl() + "/slow", 400ms));
  EXPECT_EQ(result.body.size(), 1000u);
}

TEST(HttpTransfer, EndlessTimeOutsNeverFireAndInvalidOnesAreRefused) {
  FixtureHub hub;
  HubAnswer slow;
  slow.body = std::string(1000, 's');
  slow.stallAfter = 10;
  slow.stallFor = 150ms;
  for (double seconds : {std::numeric_limits<double>::infinity(), 1e12, 0.0}) {
    hub.script("/slow", {slow});
    const auto result = fetchData(get(hub.baseUrl() + "/slow", std::chrono::duration<double>(seconds)));
    EXPECT_EQ(result.body.size(), 1000u) << seconds;
  }
  for (double seconds : {-1.0, std::nan("")}) {
    EXPECT_THROW(HttpTransfer(get(hub.baseUrl() + "/slow", std::chrono::duration<double>(seconds))),
                 std::invalid_argument)
        << seconds;
    SessionConfiguration idle;
    idle.idleTimeout = std::chrono::duration<double>(seconds);
    EXPECT_THROW(HttpTransfer(get(hub.baseUrl() + "/slow", 5s), idle), std::invalid_argument) << seconds;
    SessionConfiguration whole;
    whole.transferTimeout = std::chrono::duration<double>(seconds);
    EXPECT_THROW(HttpTransfer(get(hub.baseUrl() + "/slow", 5s), whole), std::invalid_argument) << seconds;
  }
}

TEST(HttpTransfer, CancellationEndsATransferPromptly) {
  FixtureHub hub;
  HubAnswer stalled;
  stalled.body = std::string(1000, 's');
  stalled.stallAfter = 10;
  stalled.stallFor = 10s;
  hub.script("/a", {stalled});
  hub.script("/b", {stalled});

  HttpTransfer byCall(get(hub.baseUrl() + "/a", 30s));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    byCall.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureCode(byCall), NetError::Code::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  std::stop_source source;
  HttpTransfer byToken(get(hub.baseUrl() + "/b", 30s));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureCode(byToken, source.get_token()), NetError::Code::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpTransfer, TransportFailuresMapToTheirCodes) {
  FixtureHub hub;
  HubAnswer cut;
  cut.body = std::string(5000, 'c');
  cut.cutAfter = 100;
  hub.script("/cut", {cut});
  HttpTransfer cutTransfer(get(hub.baseUrl() + "/cut"));
  EXPECT_EQ(failureCode(cutTransfer), NetError::Code::networkConnectionLost);

  int closedPort = 0;
  {
    FixtureHub gone;
    closedPort = gone.port();
  }
  HttpTransfer refused(get("http://127.0.0.1:" + std::to_string(closedPort) + "/x"));
  EXPECT_EQ(failureCode(refused), NetError::Code::cannotConnectToHost);

  HttpTransfer unresolved(get("http://no-such-host.invalid/x"));
  EXPECT_EQ(failureCode(unresolved), NetError::Code::cannotFindHost);

  // Only the web protocols, whatever address a server hands out.
  HttpTransfer local(get("file:///etc/passwd"));
  EXPECT_EQ(failureCode(local), NetError::Code::unsupportedURL);
}

TEST(HttpTransfer, CredentialsFollowRedirectsOnlyWithinTheOrigin) {
  FixtureHub hub, other;
  hub.script("/away", {HubAnswer::with(302, "", {{"Location", other.baseUrl() + "/landing"}})});
  hub.script("/home", {HubAnswer::with(307, "", {{"Location", "/landing"}})});
  other.script("/landing", {HubAnswer::with(200, "elsewhere")});
  hub.script("/landing", {HubAnswer::with(200, "here")});

  auto withToken = [](std::string url) {
    HttpRequest request = get(std::move(url));
    request.headers.set("Authorization", "Bearer secret");
    return request;
  };
  auto away = fetchData(withToken(hub.baseUrl() + "/away"));
  EXPECT_EQ(away.body, "elsewhere");
  EXPECT_EQ(away.response.url, other.baseUrl() + "/landing");
  ASSERT_EQ(other.requestsTo("/landing").size(), 1u);
  EXPECT_FALSE(other.requestsTo("/landing")[0].header("Authorization"));

  auto home = fetchData(withToken(hub.baseUrl() + "/home"));
  EXPECT_EQ(home.body, "here");
  ASSERT_EQ(hub.requestsTo("/landing").size(), 1u);
  EXPECT_EQ(hub.requestsTo("/landing")[0].header("Authorization"), "Bearer secret");
}

TEST(HttpTransfer, ProxiesComeFromTheConfigurationNotTheEnvironment) {
  FixtureHub target, proxy;
  target.script("/direct", {HubAnswer::with(200, "direct")});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_EQ(fetchData(get(target.baseUrl() + "/direct")).body, "direct");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");

  SessionConfiguration configuration;
  configuration.httpProxy = Proxy{"127.0.0.1", proxy.port()};
  fetchData(get("http://model-hub.invalid/through"), configuration);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests()[0].target.find("model-hub.invalid/through"), std::string::npos);
}

HttpRequest post(const std::string& url, std::string body) {
  HttpRequest request = get(url);
  request.method = "POST";
  request.body = std::move(body);
  request.headers.set("Content-Type", "application/json");
  return request;
}

TEST(HttpTransfer, PostsItsBodyOnlyToAVerifiedServer) {
  LocalHttpsServer server, stranger;
  server.answer("/in", ServerAnswer::with(201));
  SessionConfiguration trusting;
  trusting.trustedCertificatesFile = server.certificateFile();

  const std::string body = R"({"a":"\/x"})";
  EXPECT_EQ(fetchData(post(server.baseUrl() + "/in", body), trusting).response.statusCode, 201);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  // An empty POST still says it has no content.
  EXPECT_EQ(fetchData(post(server.baseUrl() + "/in", ""), trusting).response.statusCode, 201);
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");

  // Verification is never off: the system store does not know the server,
  // and trusting one server's certificate does not admit another.
  for (const auto& [configuration, url] : {std::pair{SessionConfiguration{}, server.baseUrl()},
                                           std::pair{trusting, stranger.baseUrl()}}) {
    HttpTransfer transfer(post(url + "/in", "{}"), configuration);
    EXPECT_EQ(failureCode(transfer), NetError::Code::secureConnectionFailed) << url;
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST(HttpTransfer, SessionLimitsBoundTheRequestsOwnTimeOut) {
  LocalHttpsServer server;
  server.answer("/held", ServerAnswer::held());
  SessionConfiguration session;
  session.trustedCertificatesFile = server.certificateFile();
  session.idleTimeout = 200ms;
  HttpTransfer idle(get(server.baseUrl() + "/held", 60s), session);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureCode(idle), NetError::Code::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A body that keeps trickling in passes the idle limit but not the limit on the whole transfer.
  FixtureHub hub;
  HubAnswer slow;
  slow.body = std::string(1000, 's');
  slow.stallAfter = 10;
  slow.stallFor = 400ms;
  hub.script("/slow", {slow, slow});
  SessionConfiguration whole;
  whole.idleTimeout = 5s;
  whole.transferTimeout = 150ms;
  HttpTransfer limited(get(hub.baseUrl() + "/slow", 60s), whole);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureCode(limited), NetError::Code::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);

  // Limits that mean "none" do not end anything.
  whole.idleTimeout = std::chrono::duration<double>(std::numeric_limits<double>::infinity());
  whole.transferTimeout = std::chrono::duration<double>(1e300);
  const std::chrono::duration<double> forever(std::numeric_limits<double>::infinity());
  EXPECT_EQ(fetchData(get(hub.baseUrl() + "/slow", forever), whole).body.size(), 1000u);
}

TEST(HttpTransfer, RedirectsBeyondTheSessionsLimitFailWithoutBeingFollowed) {
  LocalHttpsServer server;
  server.answer("/moved", ServerAnswer::with(302, {{"Location", "/landing"}}));
  server.answer("/other", ServerAnswer::with(303, {{"Location", "/landing"}}));
  server.answer("/landing", ServerAnswer::with(200));
  SessionConfiguration session;
  session.trustedCertificatesFile = server.certificateFile();
  session.maximumRedirects = 0;
  HttpTransfer moved(post(server.baseUrl() + "/moved", "{}"), session);
  EXPECT_EQ(failureCode(moved), NetError::Code::httpTooManyRedirects);
  EXPECT_TRUE(server.requestsTo("/landing").empty());

  // Followed, a POST turns into a GET without its body.
  session.maximumRedirects = 10;
  EXPECT_EQ(fetchData(post(server.baseUrl() + "/other", "{}"), session).response.statusCode, 200);
  ASSERT_EQ(server.requestsTo("/landing").size(), 1u);
  EXPECT_EQ(server.requestsTo("/landing")[0].method, "GET");
  EXPECT_EQ(server.requestsTo("/landing")[0].body, "");
}

TEST(HttpTransfer, HeaderFieldsWithLineBreaksAreRefusedBeforeSending) {
  FixtureHub hub;
  for (const auto& [name, value] : {std::pair{"Authorization", "Bearer a\r\nX-Injected: 1"},
                                    std::pair{"Authorization", "Bearer a\rb"}, std::pair{"X-A\nB", "v"}}) {
    HttpRequest request = get(hub.baseUrl() + "/x");
    request.headers.set(name, value);
    HttpTransfer transfer(request);
    EXPECT_EQ(failureCode(transfer), NetError::Code::badURL) << name;
  }
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace platform::net
