#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTPS server on 127.0.0.1 (ephemeral port) with a key and a self-signed
// certificate for 127.0.0.1 made when it starts. Answers are scripted per
// path; every request is logged when it arrives, before it is answered.
// Clients trust it through `certificateFile()`.
namespace test_support {

struct ServedRequest {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerAnswer {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "text/plain";
  // Waits, without sending anything, until `releaseHeldRequests()` or the
  // server stops; then answers as above.
  bool hold = false;

  static ServerAnswer with(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServerAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    return answer;
  }
  static ServerAnswer held(int status = 204) {
    ServerAnswer answer = with(status);
    answer.hold = true;
    return answer;
  }
};

class LocalHttpsServer {
 public:
  LocalHttpsServer();
  ~LocalHttpsServer();
  LocalHttpsServer(const LocalHttpsServer&) = delete;
  LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

  // "https://127.0.0.1:<port>", without a trailing slash.
  std::string baseUrl() const;
  int port() const;
  // The server's certificate in PEM, to trust in place of the system store.
  const std::filesystem::path& certificateFile() const;

  // The answer to every request for `path` once its script is used up
  // (without one: 404).
  void answer(const std::string& path, ServerAnswer answer);
  // Answers for `path`, one per request in order, before the fixed answer.
  void script(const std::string& path, std::vector<ServerAnswer> answers);
  // Lets every request held so far go on to its answer; later held answers
  // wait for the next call.
  void releaseHeldRequests();

  std::vector<ServedRequest> requests() const;
  std::vector<ServedRequest> requestsTo(const std::string& path) const;
  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
