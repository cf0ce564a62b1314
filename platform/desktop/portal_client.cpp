#include "platform/desktop/portal_client.h"

#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/desktop/gdbus_thread.h"

namespace platform::desktop::portal {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// A portal answers a call at once with the request's path; the work (and
// any dialog) follows in the Response. A portal started on demand takes a
// moment to answer the first call.
constexpr int kPortalCallTimeoutMs = 5000;

// The sender part of a request's path: the unique name without its colon,
// dots as underscores.
std::string senderElement(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus) != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (!name.empty() && name.front() == ':') name.erase(name.begin());
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

}  // namespace

struct PortalClient::Impl {
  struct Pending {
    Impl* impl = nullptr;
    std::uint64_t serial = 0;
    guint subscription = 0;
    ResponseHandler handler;
  };

  // A signal as its subscriber gets it: the emitting object's path and the
  // parameters, borrowed.
  using Relay = std::function<void(const gchar* path, GVariant* parameters)>;

  GDBusConnection* bus = openSessionBus();
  // Everything below belongs to the client's thread.
  std::uint64_t tokens = 0;
  std::uint64_t serials = 0;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::vector<std::pair<guint, std::unique_ptr<Relay>>> signals;
  guint watch = 0;
  // Whether the portal's name had an owner since the watch began, and
  // whether that owner has left since.
  bool seen = false;
  bool gone = false;
  std::function<void()> onGone;
  std::function<void()> onBack;
  // Last: it ends before the rest goes.
  GDBusThread thread;

  ~Impl() {
    thread.stop([this] {
      if (watch != 0) g_bus_unwatch_name(watch);
      for (auto& [serial, request] : pending) g_dbus_connection_signal_unsubscribe(bus, request->subscription);
      for (auto& [subscription, handler] : signals) g_dbus_connection_signal_unsubscribe(bus, subscription);
    });
    pending.clear();
    signals.clear();
    closeBus(bus);
  }

  void addSignal(const char* interface, const char* member, const char* path, Relay relay) {
    auto owned = std::make_unique<Relay>(std::move(relay));
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kService, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* from, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) { (*static_cast<Relay*>(data))(from, parameters); },
        owned.get(), nullptr);
    signals.emplace_back(subscription, std::move(owned));
  }

  void portalAppeared() {
    seen = true;
    if (!gone) return;
    gone = false;
    if (onBack) onBack();
  }

  void portalVanished() {
    // Not there yet is not gone: a portal started on demand has no owner
    // until the first call starts it.
    if (!seen || gone) return;
    gone = true;
    // Their answers would come from a portal that no longer knows them.
    for (auto& [serial, request] : pending) g_dbus_connection_signal_unsubscribe(bus, request->subscription);
    pending.clear();
    if (onGone) onGone();
  }

  static void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
    auto* request = static_cast<Pending*>(data);
    Impl* impl = request->impl;
    const auto found = impl->pending.find(request->serial);
    if (found == impl->pending.end()) return;
    std::unique_ptr<Pending> done = std::move(found->second);
    impl->pending.erase(found);
    g_dbus_connection_signal_unsubscribe(impl->bus, done->subscription);
    std::uint32_t code = kResponseOther;
    GVariant* results = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      g_variant_get(parameters, "(u@a{sv})", &code, &results);
    }
    done->handler(code, results);
    if (results != nullptr) g_variant_unref(results);
  }

  guint subscribeResponse(const std::string& path, Pending* request) {
    return g_dbus_connection_signal_subscribe(bus, kService, kRequestInterface, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, onResponse, request, nullptr);
  }
};

PortalClient::PortalClient() : impl_(std::make_unique<Impl>()) {}

PortalClient::~PortalClient() = default;

bool PortalClient::connected() const { return impl_->bus != nullptr; }

void PortalClient::post(std::function<void()> task) { impl_->thread.post(std::move(task)); }

std::string PortalClient::token() {
  return "talvex" + std::to_string(getpid()) + "_" + std::to_string(++impl_->tokens);
}

void PortalClient::request(const char* interface, const char* method, GVariant* parameters, const std::string& token,
                           ResponseHandler onResponse) {
  g_variant_ref_sink(parameters);
  if (impl_->bus == nullptr) {
    g_variant_unref(parameters);
    onResponse(kResponseOther, nullptr);
    return;
  }
  // Subscribed before the call: the portal may answer before the call
  // returns.
  const std::string expected = std::string(kPath) + "/request/" + senderElement(impl_->bus) + "/" + token;
  auto request = std::make_unique<Impl::Pending>();
  request->impl = impl_.get();
  request->serial = ++impl_->serials;
  request->handler = std::move(onResponse);
  Impl::Pending* raw = request.get();
  raw->subscription = impl_->subscribeResponse(expected, raw);
  impl_->pending.emplace(raw->serial, std::move(request));

  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(impl_->bus, kService, kPath, interface, method, parameters, G_VARIANT_TYPE("(o)"),
                                  G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
  g_variant_unref(parameters);
  const auto found = impl_->pending.find(raw->serial);
  if (found == impl_->pending.end()) {
    // Answered already, while the call was under way.
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  if (reply == nullptr) {
    g_clear_error(&error);
    std::unique_ptr<Impl::Pending> failed = std::move(found->second);
    impl_->pending.erase(found);
    g_dbus_connection_signal_unsubscribe(impl_->bus, failed->subscription);
    failed->handler(kResponseOther, nullptr);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // A portal older than the handle_token convention names its own path.
  if (expected != path) {
    g_dbus_connection_signal_unsubscribe(impl_->bus, raw->subscription);
    raw->subscription = impl_->subscribeResponse(path, raw);
  }
  g_variant_unref(reply);
}

GVariant* PortalClient::call(const char* interface, const char* method, GVariant* parameters) {
  if (impl_->bus == nullptr) {
    g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl_->bus, kService, kPath, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

void PortalClient::subscribe(const char* interface, const char* member, SignalHandler handler) {
  if (impl_->bus == nullptr) return;
  impl_->addSignal(interface, member, kPath,
                   [handler = std::move(handler)](const gchar*, GVariant* parameters) { handler(parameters); });
}

void PortalClient::subscribeSessionClosed(std::function<void(const std::string& sessionPath)> handler) {
  if (impl_->bus == nullptr) return;
  // Sessions are objects of their own, so any path.
  impl_->addSignal(kSessionInterface, "Closed", nullptr,
                   [handler = std::move(handler)](const gchar* path, GVariant*) { handler(path); });
}

void PortalClient::watchPortal(std::function<void()> gone, std::function<void()> back) {
  if (impl_->bus == nullptr || impl_->watch != 0) return;
  impl_->onGone = std::move(gone);
  impl_->onBack = std::move(back);
  // On the client's thread, whose context is the thread-default one: the
  // watch's callbacks run there too. Never starts a portal by itself.
  impl_->watch = g_bus_watch_name_on_connection(
      impl_->bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Impl*>(data)->portalAppeared(); },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->portalVanished(); }, impl_.get(),
      nullptr);
}

void PortalClient::closeSession(const std::string& sessionPath) {
  if (impl_->bus == nullptr || sessionPath.empty()) return;
  // Fire and forget: a session already gone is no concern of ours.
  g_dbus_connection_call(impl_->bus, kService, sessionPath.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr, nullptr);
}

GVariantBuilder* requestOptions(const std::string& token) {
  GVariantBuilder* options = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return options;
}

GVariant* endOptions(GVariantBuilder* options) {
  GVariant* result = g_variant_builder_end(options);
  g_variant_builder_unref(options);
  return result;
}

std::string stringEntry(GVariant* dictionary, const char* key) {
  if (dictionary == nullptr) return {};
  GVariant* value = g_variant_lookup_value(dictionary, key, nullptr);
  if (value == nullptr) return {};
  std::string result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    result = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return result;
}

std::optional<std::uint32_t> interfaceVersion(const char* interface, std::chrono::milliseconds limit) {
  GDBusConnection* bus = openSessionBus();
  if (bus == nullptr) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
  g_clear_error(&error);
  std::optional<std::uint32_t> version;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  closeBus(bus);
  return version;
}

}  // namespace platform::desktop::portal
