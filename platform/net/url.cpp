#include "platform/net/url.h"


#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "platform/net/curl_library.h"

namespace platform::net {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> part(const CurlLibrary& curl, CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl.url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string result(value);
  curl.free(value);
  return result;
}

bool isPathCharacter(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delimiters
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  const CurlLibrary& curl = curlLibrary();
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> handle(curl.url(), curl.url_cleanup);
  if (!handle) return std::nullopt;
  const std::string copy(text);
  if (copy.empty() || curl.url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // Only absolute URLs with an explicit scheme; curl would otherwise guess one.
  const auto colon = copy.find(':');
  if (colon == std::string::npos || copy.find("//") != colon + 1) return std::nullopt;
  // curl would read "https:///x" as the host "x"; an empty authority names no host.
  if (copy.size() > colon + 3 && copy[colon + 3] == '/') return std::nullopt;
  Url url;
  url.text = copy;
  url.scheme = lowered(part(curl, handle.get(), CURLUPART_SCHEME).value_or(""));
  url.host = lowered(part(curl, handle.get(), CURLUPART_HOST).value_or(""));
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (auto port = part(curl, handle.get(), CURLUPART_PORT)) {
    int number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    url.explicitPort = number;
  }
  url.path = part(curl, handle.get(), CURLUPART_PATH).value_or("/");
  url.user = part(curl, handle.get(), CURLUPART_USER);
  url.password = part(curl, handle.get(), CURLUPART_PASSWORD);
  url.query = part(curl, handle.get(), CURLUPART_QUERY);
  url.fragment = part(curl, handle.get(), CURLUPART_FRAGMENT);
  // curl drops an empty fragment; the text still had one.
  if (!url.fragment && copy.find('#') != std::string::npos) url.fragment = "";
  return url;
}

int Url::effectivePort() const {
  if (explicitPort) return *explicitPort;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

bool Url::sameOrigin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effectivePort() == other.effectivePort();
}

std::string percentEncodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (unsigned char c : segment) {
    if (isPathCharacter(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

std::string percentEncodePath(std::string_view path) {
  std::string encoded;
  encoded.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    encoded += percentEncodePathSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    encoded.push_back('/');
    start = slash + 1;
  }
  return encoded;
}

}  // namespace platform::net
