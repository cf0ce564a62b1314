#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// An absolute URL, parsed. The original text is kept unchanged.
struct Url {
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets removed for IPv6
  std::optional<int> explicitPort;
  std::string path;  // still percent-encoded
  // Present when the text has the part, even an empty one ("https://@h/",
  // "https://h/?", "https://h/#"). Still percent-encoded.
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Absolute URLs with an authority only ("scheme://host..."); nothing for
  // text that does not parse. Throws NetError when libcurl, the parser,
  // cannot be loaded.
  static std::optional<Url> parse(std::string_view text);

  // The port in use: the explicit one or the scheme's default (-1 if unknown).
  int effectivePort() const;
  // Same scheme, host and port.
  bool sameOrigin(const Url& other) const;
};

// Percent-encodes one path segment: everything but unreserved characters,
// sub-delimiters, ':' and '@'. A '/' inside the text is encoded too.
std::string percentEncodePathSegment(std::string_view segment);
// Percent-encodes a path segment by segment; the '/' separators stay.
std::string percentEncodePath(std::string_view path);

}  // namespace platform::net
