#pragma once

#include <stdexcept>
#include <string>

#include "platform/sys/cancellation.h"

namespace platform::net {

// A transport failure: the request got no usable HTTP answer. The codes are
// the ones the engine's retry policy classifies.
class NetError : public std::runtime_error, public platform::sys::CancellationAware {
 public:
  enum class Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
  };

  NetError(Code code, std::string detail = {});

  Code code() const { return code_; }
  bool representsCancellation() const noexcept override { return code_ == Code::cancelled; }
  // The transport library's own message, for logs.
  const std::string& detail() const { return detail_; }
  // The user-readable text for a code.
  static std::string describe(Code code);

 private:
  Code code_;
  std::string detail_;
};

}  // namespace platform::net
