#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace talvex {

// Where and how to reach the telemetry service. Exists only in a valid state.
class OrvantaConfiguration {
 public:
  // Nothing unless the endpoint parses as a URL whose scheme is exactly
  // "https" (as written), with a host and without user name, password,
  // query or fragment (a port and a path are fine), and the key is not empty
  // and holds no line feed. The key is kept as given, blanks included.
  static std::optional<OrvantaConfiguration> create(std::string_view endpoint, std::string_view key);

  const platform::net::Url& endpoint() const { return endpoint_; }
  const std::string& key() const { return key_; }

  // The endpoint with `path` appended as one more component: the endpoint's
  // own path, one slash, then `path` ("https://h/base" and "https://h/base/"
  // both give "https://h/base/v1/events").
  std::string address(std::string_view path) const;

 private:
  OrvantaConfiguration(platform::net::Url endpoint, std::string key)
      : endpoint_(std::move(endpoint)), key_(std::move(key)) {}

  platform::net::Url endpoint_;
  std::string key_;
};

}  // namespace talvex
