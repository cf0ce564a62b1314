#include "platform/net/net_error.h"

namespace platform::net {

NetError::NetError(Code code, std::string detail)
    : std::runtime_error(describe(code)), code_(code), detail_(std::move(detail)) {}

std::string NetError::describe(Code code) {
  switch (code) {
    case Code::cancelled: return "cancelled";
    case Code::badURL: return "unsupported URL";
    case Code::timedOut: return "The request timed out.";
    case Code::unsupportedURL: return "unsupported URL";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::dnsLookupFailed: return "The DNS lookup failed.";
    case Code::httpTooManyRedirects: return "too many HTTP redirects";
    case Code::resourceUnavailable: return "The requested resource is unavailable.";
    case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case Code::badServerResponse: return "The server returned a bad response.";
    case Code::secureConnectionFailed: return "A secure connection to the server could not be made.";
    case Code::unknown: break;
  }
  return "An unknown network error occurred.";
}

}  // namespace platform::net
