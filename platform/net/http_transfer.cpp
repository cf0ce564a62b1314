#include "platform/net/http_transfer.h"


#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/curl_library.h"
#include "platform/net/url.h"
#include "platform/sys/durations.h"
#include "platform/sys/number_text.h"
#include "platform/sys/ascii_text.h"

namespace platform::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

NetError::Code codeFor(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NetError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return NetError::Code::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return NetError::Code::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return NetError::Code::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return NetError::Code::secureConnectionFailed;
    case CURLE_URL_MALFORMAT: return NetError::Code::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return NetError::Code::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return NetError::Code::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return NetError::Code::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return NetError::Code::cancelled;
    default: return NetError::Code::unknown;
  }
}

// A limit given in seconds (checked with sys::requireSeconds), as a clock
// duration: none for zero, +infinity and values too long for the clock.
std::optional<SteadyClock::duration> limitFrom(std::chrono::duration<double> seconds) {
  const auto limit = sys::durationFromSeconds(seconds.count());
  if (!limit || *limit <= SteadyClock::duration::zero()) return std::nullopt;
  return limit;
}

std::optional<SteadyClock::duration> shorter(std::optional<SteadyClock::duration> a,
                                             std::optional<SteadyClock::duration> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header lines end in CR LF; fields are padded with spaces and tabs.
constexpr std::string_view kHeaderPadding = " \t\r\n";

// What one exchange (one request, no redirects followed) saw.
struct Exchange {
  const HttpTransfer::Handlers* handlers = nullptr;
  HttpResponse response;
  bool headComplete = false;
  bool headDelivered = false;
  bool redirecting = false;
  bool stoppedByHandler = false;
  SteadyClock::time_point lastActivity = SteadyClock::now();

  // Decides at the end of a header block what the answer is.
  bool finishHead() {
    headComplete = true;
    if (response.statusCode >= 100 && response.statusCode < 200) {
      headComplete = false;  // an interim answer; the real head follows
      response.headers.clear();
      return true;
    }
    if (isRedirectStatus(response.statusCode) && response.headers.contains("Location")) {
      redirecting = true;
      return true;
    }
    if (auto length = response.headers.value("Content-Length")) {
      std::int64_t parsed = -1;
      const auto text = platform::sys::trimAscii(*length, kHeaderPadding);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && parsed >= 0) {
        response.expectedContentLength = parsed;
      }
    }
    return deliverHead();
  }

  bool deliverHead() {
    headDelivered = true;
    if (handlers->onResponse && !handlers->onResponse(response)) {
      stoppedByHandler = true;
      return false;
    }
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    self.lastActivity = SteadyClock::now();
    if (self.headDelivered || self.redirecting) return length;  // trailers
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
      self.response.headers.clear();
      self.response.expectedContentLength = -1;
      self.headComplete = false;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        self.response.statusCode = status;
      }
      return length;
    }
    const std::string_view text = platform::sys::trimAscii(line, kHeaderPadding);
    if (text.empty()) return self.finishHead() ? length : 0;
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      self.response.headers.add(std::string(text.substr(0, colon)),
                                std::string(platform::sys::trimAscii(text.substr(colon + 1), kHeaderPadding)));
    }
    return length;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const size_t length = size * count;
    self.lastActivity = SteadyClock::now();
    if (self.redirecting) return length;
    if (!self.headDelivered && !self.deliverHead()) return CURL_WRITEFUNC_ERROR;
    if (length == 0 || !self.handlers->onData) return length;
    if (!self.handlers->onData(std::string_view(data, length))) {
      self.stoppedByHandler = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
};

std::string proxyText(const Proxy& proxy) {
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port);
}

}  // namespace

struct HttpTransfer::Impl {
  HttpRequest request;
  SessionConfiguration configuration;
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  CURLM* multi = nullptr;  // while running; guarded by mutex

  // One exchange on a fresh handle, ended by the idle limit or the deadline
  // of the whole transfer. Returns the curl result.
  CURLcode perform(const std::string& url, const HttpHeaders& headers, const std::string& method,
                   const std::string& body, std::optional<SteadyClock::duration> idleLimit,
                   std::optional<SteadyClock::time_point> deadline, Exchange& exchange);
};

HttpTransfer::HttpTransfer(HttpRequest request, SessionConfiguration configuration)
    : impl_(std::make_unique<Impl>()) {
  sys::requireSeconds(request.timeout.count(), "The request time-out");
  if (configuration.idleTimeout) sys::requireSeconds(configuration.idleTimeout->count(), "The session idle time-out");
  if (configuration.transferTimeout) {
    sys::requireSeconds(configuration.transferTimeout->count(), "The session transfer time-out");
  }
  impl_->request = std::move(request);
  impl_->configuration = std::move(configuration);
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::cancel() {
  impl_->cancelled = true;
  std::lock_guard lock(impl_->mutex);
  if (impl_->multi) curlLibrary().multi_wakeup(impl_->multi);
}

CURLcode HttpTransfer::Impl::perform(const std::string& url, const HttpHeaders& headers, const std::string& method,
                                     const std::string& body, std::optional<SteadyClock::duration> idleLimit,
                                     std::optional<SteadyClock::time_point> deadline, Exchange& exchange) {
  const CurlLibrary& curl = curlLibrary();
  CURL* easy = curl.easy_init();
  CURLM* handle = curl.multi_init();
  if (!easy || !handle) {
    if (easy) curl.easy_cleanup(easy);
    if (handle) curl.multi_cleanup(handle);
    throw NetError(NetError::Code::unknown, "could not create a transfer handle");
  }
  curl_slist* fields = nullptr;
  for (const auto& [name, value] : headers.fields()) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    fields = curl.slist_append(fields, line.c_str());
  }
  const bool sendsBody = !body.empty() || method == "POST";
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Addresses come from answers of a remote server (paging links, redirects):
  // never let them reach local files or other protocols.
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Larger reads mean fewer callbacks and file writes per megabyte.
  curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody) {
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (configuration.trustedCertificatesFile) {
    curl.easy_setopt(easy, CURLOPT_CAINFO, configuration.trustedCertificatesFile->c_str());
    curl.easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // An empty proxy text keeps curl from reading proxy variables of its own.
  const auto target = Url::parse(url);
  const bool secure = target && target->scheme == "https";
  const auto& proxy = secure ? configuration.httpsProxy : configuration.httpProxy;
  const std::string proxyValue = proxy ? proxyText(*proxy) : std::string();
  curl.easy_setopt(easy, CURLOPT_PROXY, proxyValue.c_str());

  curl.multi_add_handle(handle, easy);
  {
    std::lock_guard lock(mutex);
    multi = handle;
  }
  std::string timeoutMessage;
  CURLcode result = CURLE_OK;
  bool done = false;
  exchange.lastActivity = SteadyClock::now();
  while (!done) {
    int running = 0;
    curl.multi_perform(handle, &running);
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(handle, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancelled) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const auto now = SteadyClock::now();
    const auto idle = now - exchange.lastActivity;
    if (idleLimit && idle >= *idleLimit) {
      result = CURLE_OPERATION_TIMEDOUT;
      const double seconds = std::chrono::duration<double>(*idleLimit).count();
      timeoutMessage = "no data for " + sys::formatFixed(seconds, 3) + " s";
      break;
    }
    if (deadline && now >= *deadline) {
      result = CURLE_OPERATION_TIMEDOUT;
      timeoutMessage = "the transfer took longer than its limit";
      break;
    }
    auto wait = std::chrono::milliseconds(100);
    if (idleLimit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*idleLimit - idle);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    curl.multi_poll(handle, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
  if (result == CURLE_OK) {
    char* location = nullptr;
    if (exchange.redirecting && curl.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      exchange.response.url = location;  // the next address, resolved against this one
    }
  }
  curl.multi_remove_handle(handle, easy);
  curl.easy_cleanup(easy);
  curl.multi_cleanup(handle);
  curl.slist_free_all(fields);
  if (result != CURLE_OK && !exchange.stoppedByHandler && result != CURLE_ABORTED_BY_CALLBACK) {
    if (!timeoutMessage.empty()) throw NetError(codeFor(result), timeoutMessage);
    throw NetError(codeFor(result), errorBuffer[0] ? std::string(errorBuffer) : curl.easy_strerror(result));
  }
  return result;
}

HttpResponse HttpTransfer::run(const Handlers& handlers, std::stop_token token) {
  curlLibrary();  // a missing libcurl fails here, before any work
  std::stop_callback onStop(token, [this] { cancel(); });
  std::string url = impl_->request.url;
  HttpHeaders headers = impl_->request.headers;
  std::string method = impl_->request.method;
  std::string body = impl_->request.body;
  for (const auto& [name, value] : headers.fields()) {
    // A line break would let a value start a header field of its own.
    if (hasLineBreak(name) || hasLineBreak(value)) {
      throw NetError(NetError::Code::badURL, "header field \"" + name + "\" holds a line break");
    }
  }
  const auto& configuration = impl_->configuration;
  const auto idleLimit = shorter(limitFrom(impl_->request.timeout),
                                 configuration.idleTimeout ? limitFrom(*configuration.idleTimeout) : std::nullopt);
  std::optional<SteadyClock::time_point> deadline;
  if (configuration.transferTimeout) {
    if (const auto limit = limitFrom(*configuration.transferTimeout)) deadline = SteadyClock::now() + *limit;
  }
  const auto origin = Url::parse(url);
  for (int redirects = 0;; ++redirects) {
    if (impl_->cancelled) throw NetError(NetError::Code::cancelled);
    Exchange exchange;
    exchange.handlers = &handlers;
    const CURLcode result = impl_->perform(url, headers, method, body, idleLimit, deadline, exchange);
    if (exchange.stoppedByHandler) {
      exchange.response.url = url;
      return exchange.response;
    }
    if (result == CURLE_ABORTED_BY_CALLBACK || impl_->cancelled) throw NetError(NetError::Code::cancelled);
    if (exchange.redirecting) {
      if (redirects >= impl_->configuration.maximumRedirects) throw NetError(NetError::Code::httpTooManyRedirects);
      const std::string next = exchange.response.url;
      const auto nextUrl = Url::parse(next);
      if (!nextUrl) throw NetError(NetError::Code::badServerResponse, "redirect to an unusable address");
      // Credentials are only for the origin they were given for.
      if (!origin || !origin->sameOrigin(*nextUrl)) headers.remove("Authorization");
      const int status = exchange.response.statusCode;
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      url = next;
      continue;
    }
    exchange.response.url = url;
    if (!exchange.headComplete) throw NetError(NetError::Code::badServerResponse, "no response head");
    if (!exchange.headDelivered && !exchange.deliverHead()) return exchange.response;
    return exchange.response;
  }
}

DataResponse fetchData(const HttpRequest& request, const SessionConfiguration& configuration,
                       std::stop_token token) {
  DataResponse result;
  HttpTransfer transfer(request, configuration);
  HttpTransfer::Handlers handlers;
  handlers.onData = [&](std::string_view chunk) {
    result.body.append(chunk);
    return true;
  };
  result.response = transfer.run(handlers, std::move(token));
  return result;
}

}  // namespace platform::net
