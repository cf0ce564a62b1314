#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The desktop portal (org.freedesktop.portal.Desktop on the session bus) as
// this folder's services speak to it: a private connection whose replies and
// signals are handled on one thread of the client's own, the portal's
// request-and-response calls, and its signals.
//
// Include only from .cpp files of this folder: it brings in GLib.
namespace platform::desktop::portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Response codes of the portal's requests.
inline constexpr std::uint32_t kResponseSuccess = 0;
inline constexpr std::uint32_t kResponseCancelled = 1;
inline constexpr std::uint32_t kResponseOther = 2;

class PortalClient {
 public:
  // `results` is the response's a{sv}, borrowed; null when the call failed
  // before the portal answered (code kResponseOther).
  using ResponseHandler = std::function<void(std::uint32_t code, GVariant* results)>;
  // The signal's parameters, borrowed.
  using SignalHandler = std::function<void(GVariant* parameters)>;

  // Connects to the session bus and starts the thread; without a bus the
  // client is not connected and its calls fail.
  PortalClient();
  // Ends the thread; handlers never run again afterwards.
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  bool connected() const;

  // Runs `task` on the client's thread.
  void post(std::function<void()> task);

  // On the client's thread. A token unique in this process, usable as the
  // last element of an object path.
  std::string token();

  // On the client's thread: calls `method` of `interface` on the portal
  // object with `parameters` (a floating tuple whose options carry
  // handle_token = `token`) and hands the request's Response to
  // `onResponse`, on the client's thread. A call the portal refuses answers
  // at once with kResponseOther.
  void request(const char* interface, const char* method, GVariant* parameters, const std::string& token,
               ResponseHandler onResponse);

  // On the client's thread: a plain call on the portal object; the reply
  // (owned by the caller) or null.
  GVariant* call(const char* interface, const char* method, GVariant* parameters);

  // On the client's thread: `handler` gets every signal `member` of
  // `interface` that the portal object emits.
  void subscribe(const char* interface, const char* member, SignalHandler handler);

  // On the client's thread: `handler` gets the path of every session that
  // the portal closes by itself (the user revoked it, say); the caller tells
  // its own from others'.
  void subscribeSessionClosed(std::function<void(const std::string& sessionPath)> handler);

  // On the client's thread, once: `gone` runs when the portal leaves the bus
  // after it was seen there (it stopped or crashed; the sessions it made for
  // us went with it), `back` when it is there again afterwards. Requests it
  // had not answered when it went are forgotten: their handlers never run.
  void watchPortal(std::function<void()> gone, std::function<void()> back);

  // On the client's thread: closes a session the portal made for us.
  void closeSession(const std::string& sessionPath);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Request options: a new a{sv} builder holding handle_token = `token`, for
// the caller to add to, and its end (the floating dictionary; the builder is
// freed).
GVariantBuilder* requestOptions(const std::string& token);
GVariant* endOptions(GVariantBuilder* options);

// The string (or object path) `key` of an a{sv} result, or empty.
std::string stringEntry(GVariant* dictionary, const char* key);

// The interface's "version" property on the portal object, read over a
// private connection to the session bus; none when the portal does not offer
// the interface or does not answer within `limit`.
std::optional<std::uint32_t> interfaceVersion(const char* interface, std::chrono::milliseconds limit);

}  // namespace platform::desktop::portal
