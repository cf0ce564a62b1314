#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Requests and response heads of the HTTP layer.
namespace platform::net {

// Header fields in arrival order; names compare without regard to letter case.
class HttpHeaders {
 public:
  // The first field of that name.
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;
  // Sent as the request's content (for "POST" and the like); nothing when empty.
  std::string body;
  // The transfer ends with a time-out when no byte moves for this long. Zero,
  // +infinity and durations past the clock's range mean no limit; a negative
  // or NaN time-out is refused when the transfer is made. The session may set
  // a shorter idle limit and a limit on the whole transfer.
  std::chrono::duration<double> timeout{60.0};
};

struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  // From Content-Length; -1 when the server gave none.
  std::int64_t expectedContentLength = -1;
  // The address that answered, after redirects.
  std::string url;

  std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
};

}  // namespace platform::net
