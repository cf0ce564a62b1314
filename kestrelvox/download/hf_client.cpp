#include "kestrelvox/download/hf_client.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_registry.h"
#include "kestrelvox/download/retry_policy.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/net/url.h"

namespace kestrelvox {
namespace {

std::atomic<bool> offlineSwitch{false};

// "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() < 29 || text[3] != ',' || text[4] != ' ') return std::nullopt;
  bool dayKnown = false;
  for (auto day : days) dayKnown = dayKnown || text.substr(0, 3) == day;
  if (!dayKnown) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == months[static_cast<std::size_t>(i)]) month = i;
  }
  const auto zone = text.substr(26);
  if (month < 0 || (zone != "GMT" && zone != "UTC") || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  const std::time_t seconds = timegm(&parts);
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

const platform::net::SessionConfiguration& HFClient::session() {
  static const platform::net::SessionConfiguration configuration = [] {
    platform::net::SessionConfiguration made;
    if (auto proxies = ModelRegistry::configureProxySettings()) {
      made.httpProxy = proxies->http;
      made.httpsProxy = proxies->https;
    }
    return made;
  }();
  return configuration;
}

bool HFClient::offlineMode() { return offlineSwitch.load(); }

void HFClient::setOfflineMode(bool on) { offlineSwitch.store(on); }

std::optional<std::string> HFClient::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

void HFClient::authorize(platform::net::HttpRequest& request) {
  const auto token = huggingFaceToken();
  if (!token) return;
  const auto target = platform::net::Url::parse(request.url);
  const auto hub = platform::net::Url::parse(ModelRegistry::baseURL());
  if (!target || !hub || !target->sameOrigin(*hub)) return;
  request.headers.set("Authorization", "Bearer " + *token);
}

std::optional<std::string> HFClient::nextPageURL(const platform::net::HttpResponse& response) {
  // A server may send its links as several "Link" fields; read them as the
  // one comma-separated list they stand for, so a "next" link in a later
  // field is not lost (and the listing not cut short).
  std::optional<std::string> field;
  for (const auto& [name, value] : response.headers.fields()) {
    if (!platform::net::equalsIgnoringCase(name, "Link")) continue;
    field = field ? *field + ", " + value : value;
  }
  if (!field) return std::nullopt;
  std::string_view remaining = *field;
  while (true) {
    const auto open = remaining.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = remaining.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = remaining.substr(open + 1, close - open - 1);
    const auto comma = remaining.find(',', close);
    const std::string parameters = lowercasedAscii(
        remaining.substr(close + 1, comma == std::string_view::npos ? std::string_view::npos : comma - close - 1));
    if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
      std::string_view value = std::string_view(parameters).substr(rel + 4);
      value = value.substr(0, value.find(';'));
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      bool next = false;
      for (std::size_t start = 0; start <= value.size();) {
        auto space = value.find(' ', start);
        if (space == std::string_view::npos) space = value.size();
        next = next || value.substr(start, space - start) == "next";
        start = space + 1;
      }
      if (next) {
        if (!platform::net::Url::parse(target)) return std::nullopt;
        return std::string(target);
      }
    }
    if (comma == std::string_view::npos || comma + 1 >= remaining.size()) return std::nullopt;
    remaining = remaining.substr(comma + 1);
  }
}

bool HFClient::looksLikeHTML(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 512);
  const std::string text = lowercasedAscii(trimAscii(withReplacementCharacters(head)));
  return text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<?xml");
}

void HFClient::validateJSONResponse(std::string_view bytes, std::string_view path) {
  const std::string_view head = bytes.substr(0, 512);
  if (isValidUtf8(head)) {
    const std::string_view text = trimAscii(head);
    if (text.starts_with("<")) {
      std::string snippet;
      const auto clusters = graphemeClusters(text);
      for (std::size_t i = 0; i < clusters.size() && i < 100; ++i) snippet += clusters[i];
      throw DownloadError::htmlErrorResponse(std::string(path), snippet);
    }
    return;
  }
  if (looksLikeHTML(bytes)) throw DownloadError::htmlErrorResponse(std::string(path), "");
}

void HFClient::throwRateLimited(const std::string& action, const platform::net::HttpResponse& response) {
  const int status = response.statusCode;
  DownloadError error =
      DownloadError::rateLimited(status, "Rate limited while " + action + " (HTTP " + std::to_string(status) + ")");
  if (const auto delay = retryAfter(response)) {
    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
  }
  throw error;
}

std::optional<double> HFClient::retryAfter(const platform::net::HttpResponse& response, const Clock& clock) {
  const auto field = response.header("Retry-After");
  if (!field) return std::nullopt;
  const std::string& value = *field;
  // A decimal number, read the same under every process locale. A plus
  // sign may lead it; white space around it may not.
  std::string_view number = value;
  if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
  double seconds = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  if (error != std::errc::invalid_argument && end == number.data() + number.size()) {
    if (error == std::errc::result_out_of_range) {
      const bool tiny = number.find_first_of("eE") != std::string_view::npos &&
                        number.find("-", number.find_first_of("eE")) != std::string_view::npos;
      const double huge = std::numeric_limits<double>::infinity();
      seconds = tiny ? 0.0 : number.front() == '-' ? -huge : huge;
    }
    return (std::isnan(seconds) || seconds < 0) ? 0.0 : seconds;
  }
  if (const auto date = parseHttpDate(value)) {
    const double seconds = std::chrono::duration<double>(*date - clock.wallNow()).count();
    return seconds > 0 ? seconds : 0.0;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
