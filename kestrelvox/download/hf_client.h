#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrelvox/shared/base/clock.h"
#include "platform/net/http_message.h"
#include "platform/net/http_transfer.h"

namespace kestrelvox {

// What every request to the model hub shares: the session settings, the
// engine-wide offline switch, the access token, and readers of the hub's
// answers.
struct HFClient {
  // Made once, on first use, with the proxies of the environment at that time.
  static const platform::net::SessionConfiguration& session();

  // While on, every hub operation fails with DownloadError::networkDisabled
  // before any request.
  static bool offlineMode();
  static void setOfflineMode(bool on);

  // HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN;
  // unchanged, an empty value counts.
  static std::optional<std::string> huggingFaceToken();
  // Sets "Authorization: Bearer <token>" when a token is set and the request
  // goes to the hub's own origin (the base address); other hosts named in
  // paging links or elsewhere never see the token.
  static void authorize(platform::net::HttpRequest& request);

  // The target of the first "Link" entry whose rel names "next".
  static std::optional<std::string> nextPageURL(const platform::net::HttpResponse& response);
  // Whether the first 512 bytes begin like an HTML or XML document.
  static bool looksLikeHTML(std::string_view bytes);
  // Throws DownloadError::htmlErrorResponse when an answer that should be
  // JSON begins with "<" (or is markup that is not UTF-8).
  static void validateJSONResponse(std::string_view bytes, std::string_view path);
  // A 429 or 503 answer as the error every hub request throws for it:
  // DownloadError::rateLimited with "Rate limited while <action> (HTTP
  // <status>)", wrapped in RetryPolicy::RetryAfterHint when the answer names a
  // delay, so that the retry loop waits as asked.
  [[noreturn]] static void throwRateLimited(const std::string& action, const platform::net::HttpResponse& response);
  // "Retry-After" in seconds (a number or an HTTP date), never negative.
  static std::optional<double> retryAfter(const platform::net::HttpResponse& response,
                                          const Clock& clock = Clock::system());
};

}  // namespace kestrelvox
