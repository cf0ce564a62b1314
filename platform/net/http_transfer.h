#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/net/http_message.h"
#include "platform/net/net_error.h"

// One HTTP request at a time over libcurl: a transfer owns its connection
// handle, follows redirects itself, hands out the response head before the
// body, streams the body to a handler and can be cancelled from any thread.
namespace platform::net {

struct Proxy {
  std::string host;
  int port = 0;
  bool operator==(const Proxy&) const = default;
};

// Settings shared by the transfers of one session. Transfers keep no cookies
// and no cache.
struct SessionConfiguration {
  // Proxies by the scheme of the requested address. Without one, no proxy is
  // used: the proxy variables of the environment are not read here.
  std::optional<Proxy> httpProxy;
  std::optional<Proxy> httpsProxy;
  // Redirects followed before the transfer fails with `httpTooManyRedirects`;
  // 0 makes any redirect a failure.
  int maximumRedirects = 10;
  // The idle limit of every request of the session; a request's own
  // `timeout` can shorten it, never lengthen it.
  std::optional<std::chrono::duration<double>> idleTimeout;
  // The limit on a whole transfer, redirects included, however busy it is.
  // Both limits follow the request time-out's rules: zero, +infinity and
  // durations past the clock's range mean no limit; negative or NaN ones are
  // refused when a transfer is made.
  std::optional<std::chrono::duration<double>> transferTimeout;
  // A PEM file with the certificates to trust in place of the system's store
  // (for tests against a local server). Certificates and host names are
  // always verified.
  std::optional<std::filesystem::path> trustedCertificatesFile;
};

class HttpTransfer {
 public:
  struct Handlers {
    // Called once with the head of the final answer (after redirects), before
    // any body byte, on the transfer thread. Returning false ends the transfer
    // without reading the body; `run` then returns the head.
    std::function<bool(const HttpResponse&)> onResponse;
    // Body bytes as they arrive, on the transfer thread. Returning false ends
    // the transfer; `run` then returns the head.
    std::function<bool(std::string_view chunk)> onData;
  };

  // Throws std::invalid_argument for a negative or NaN time-out, of the
  // request or of the session.
  explicit HttpTransfer(HttpRequest request, SessionConfiguration configuration = {});
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Runs the transfer on the calling thread and returns the final response
  // head, whatever its status. Throws NetError for a transport failure, an
  // idle or whole-transfer time-out (`timedOut`) or a cancellation
  // (`cancelled`) through `cancel()` or `token`. A header field whose name or
  // value holds a line break fails with `badURL` before anything is sent.
  HttpResponse run(const Handlers& handlers, std::stop_token token = {});

  // Thread-safe. Ends a running transfer promptly; a transfer not yet run
  // fails at once when it starts.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DataResponse {
  std::string body;
  HttpResponse response;
};

// Runs a request and keeps its body in memory; for small answers.
DataResponse fetchData(const HttpRequest& request, const SessionConfiguration& configuration = {},
                       std::stop_token token = {});

}  // namespace platform::net
