#include "test_support/desktop/stand_in_portal.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/desktop/gdbus_thread.h"

namespace test_support::desktop {

namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

// The interface's last element: "org.freedesktop.portal.Session" -> "Session".
std::string shortName(const std::string& interface) { return interface.substr(interface.rfind('.') + 1); }

std::string stringOption(GVariant* options, const char* key) {
  const gchar* value = nullptr;
  if (options != nullptr && g_variant_lookup(options, key, "&s", &value)) return value;
  return {};
}

// The element of a request or session path that stands for the caller.
std::string senderElement(const std::string& sender) {
  std::string element = sender.starts_with(":") ? sender.substr(1) : sender;
  std::replace(element.begin(), element.end(), '.', '_');
  return element;
}

}  // namespace

struct StandInPortal::Impl {
  Options options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<Shortcut> bound;
  std::string boundSession;
  std::vector<std::string> closed;
  std::vector<std::string> sessions;
  std::optional<std::string> restoreGiven;
  std::uint32_t types = 0;
  std::vector<Keysym> keysyms;

  // The portal's thread only.
  std::vector<guint> registrations;
  // Starts left open: the caller and its request.
  std::vector<std::pair<std::string, std::string>> openStarts;
  std::map<std::string, guint> sessionObjects;
  unsigned tokens = 0;

  // Last: it ends before the rest goes.
  platform::desktop::GDBusThread thread;

  // After the answer went out: a test that sees the call may rely on the
  // caller having its answer before anything the test sends next.
  void record(const std::string& call, const std::function<void()>& change = nullptr) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      if (change) change();
    }
    changed.notify_all();
  }

  std::string token(GVariant* callOptions, const char* key) {
    std::string given = stringOption(callOptions, key);
    return given.empty() ? "standin" + std::to_string(++tokens) : given;
  }

  // Answers the method with the request's path, then the request with its
  // Response, as the portal does.
  std::string requestPath(GDBusMethodInvocation* invocation, GVariant* callOptions) {
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    return std::string(kPath) + "/request/" + senderElement(sender) + "/" + token(callOptions, "handle_token");
  }

  void answer(GDBusMethodInvocation* invocation, GVariant* callOptions, std::uint32_t code, GVariant* results) {
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string request = requestPath(invocation, callOptions);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(bus, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  GVariant* noResults() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  void createSession(GDBusMethodInvocation* invocation, GVariant* callOptions, const std::string& call) {
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string session =
        std::string(kPath) + "/session/" + senderElement(sender) + "/" + token(callOptions, "session_handle_token");
    sessionObjects[session] = g_dbus_connection_register_object(
        bus, session.c_str(), g_dbus_node_info_lookup_interface(node, "org.freedesktop.portal.Session"), &vtable, this,
        nullptr, nullptr);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    answer(invocation, callOptions, 0, g_variant_builder_end(&results));
    record(call, [&] { sessions.push_back(session); });
  }

  // The portal's thread.
  void dropSession(const std::string& session) {
    const auto found = sessionObjects.find(session);
    if (found == sessionObjects.end()) return;
    g_dbus_connection_unregister_object(bus, found->second);
    sessionObjects.erase(found);
  }

  void bindShortcuts(GDBusMethodInvocation* invocation, GVariant* parameters) {
    const gchar* session = nullptr;
    GVariant* list = nullptr;
    GVariant* callOptions = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &list, nullptr, &callOptions);
    std::vector<Shortcut> shortcuts;
    GVariantBuilder answered;
    g_variant_builder_init(&answered, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iterator;
    g_variant_iter_init(&iterator, list);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iterator, "(&s@a{sv})", &id, &properties)) {
      Shortcut shortcut{id, stringOption(properties, "description"), stringOption(properties, "preferred_trigger")};
      if (options.unbound.count(shortcut.id) != 0) {
        shortcuts.push_back(std::move(shortcut));
        g_variant_unref(properties);
        continue;
      }
      GVariantBuilder bound;
      g_variant_builder_init(&bound, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&bound, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
      g_variant_builder_add(&bound, "{sv}", "trigger_description",
                            g_variant_new_string(shortcut.preferredTrigger.c_str()));
      g_variant_builder_add(&answered, "(s@a{sv})", id, g_variant_builder_end(&bound));
      shortcuts.push_back(std::move(shortcut));
      g_variant_unref(properties);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&answered));
    const std::string boundIn = session;
    answer(invocation, callOptions, options.bindResponse, g_variant_builder_end(&results));
    record("GlobalShortcuts.BindShortcuts", [&] {
      bound = shortcuts;
      boundSession = boundIn;
    });
    g_variant_unref(list);
    g_variant_unref(callOptions);
  }

  void selectDevices(GDBusMethodInvocation* invocation, GVariant* parameters) {
    GVariant* callOptions = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", nullptr, &callOptions);
    std::uint32_t asked = 0;
    g_variant_lookup(callOptions, "types", "u", &asked);
    const std::string restore = stringOption(callOptions, "restore_token");
    answer(invocation, callOptions, 0, noResults());
    record("RemoteDesktop.SelectDevices", [&] {
      types = asked;
      if (!restore.empty()) restoreGiven = restore;
    });
    g_variant_unref(callOptions);
  }

  void start(GDBusMethodInvocation* invocation, GVariant* parameters) {
    GVariant* callOptions = nullptr;
    g_variant_get(parameters, "(&o&s@a{sv})", nullptr, nullptr, &callOptions);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
    g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(options.restoreToken.c_str()));
    if (options.startResponse) {
      answer(invocation, callOptions, *options.startResponse, g_variant_builder_end(&results));
    } else {
      // The dialog stays open: the request exists, its Response comes when
      // the test answers for the user.
      g_variant_unref(g_variant_ref_sink(g_variant_builder_end(&results)));
      const std::string request = requestPath(invocation, callOptions);
      openStarts.emplace_back(g_dbus_method_invocation_get_sender(invocation), request);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    }
    record("RemoteDesktop.Start");
    g_variant_unref(callOptions);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string call = shortName(interface) + "." + method;
    if (call == "Session.Close") {
      const std::string session = path;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->dropSession(session);
      self->record(call, [&] { self->closed.push_back(session); });
    } else if (call == "GlobalShortcuts.CreateSession" || call == "RemoteDesktop.CreateSession") {
      GVariant* callOptions = nullptr;
      g_variant_get(parameters, "(@a{sv})", &callOptions);
      self->createSession(invocation, callOptions, call);
      g_variant_unref(callOptions);
    } else if (call == "GlobalShortcuts.BindShortcuts") {
      self->bindShortcuts(invocation, parameters);
    } else if (call == "RemoteDesktop.SelectDevices") {
      self->selectDevices(invocation, parameters);
    } else if (call == "RemoteDesktop.Start") {
      self->start(invocation, parameters);
    } else if (call == "RemoteDesktop.NotifyKeyboardKeysym") {
      gint32 keysym = 0;
      guint32 state = 0;
      g_variant_get(parameters, "(&oa{sv}iu)", nullptr, nullptr, &keysym, &state);
      self->record(call, [&] { self->keysyms.push_back({keysym, state}); });
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", call.c_str());
    }
  }

  static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                              const gchar* property, GError**, gpointer) {
    if (std::string_view(property) != "version") return nullptr;
    return g_variant_new_uint32(shortName(interface) == "RemoteDesktop" ? 2 : 1);
  }

  static constexpr GDBusInterfaceVTable vtable{onMethod, onProperty, nullptr, {}};

  void emit(const char* member, const std::string& id, const std::optional<std::string>& session) {
    std::string on;
    {
      std::lock_guard lock(mutex);
      on = session.value_or(boundSession);
    }
    g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", member,
                                  g_variant_new("(osta{sv})", on.c_str(), id.c_str(), static_cast<guint64>(0), nullptr),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

StandInPortal::StandInPortal(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->bus = platform::desktop::openSessionBus();
  if (impl_->bus == nullptr) throw std::runtime_error("the stand-in portal cannot reach the session bus");
  impl_->node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  std::promise<void> registered;
  impl_->thread.post([this, &registered] {
    Impl& impl = *impl_;
    for (const char* interface : {"org.freedesktop.portal.GlobalShortcuts", "org.freedesktop.portal.RemoteDesktop"}) {
      const bool offered =
          shortName(interface) == "GlobalShortcuts" ? impl.options.globalShortcuts : impl.options.remoteDesktop;
      if (!offered) continue;
      impl.registrations.push_back(
          g_dbus_connection_register_object(impl.bus, kPath, g_dbus_node_info_lookup_interface(impl.node, interface),
                                            &Impl::vtable, &impl, nullptr, nullptr));
    }
    registered.set_value();
  });
  registered.get_future().wait();
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) throw std::runtime_error("the stand-in portal could not own " + std::string(kName));
}

StandInPortal::~StandInPortal() {
  impl_->thread.stop([impl = impl_.get()] {
    for (const guint registration : impl->registrations) g_dbus_connection_unregister_object(impl->bus, registration);
    for (const auto& [session, registration] : impl->sessionObjects) {
      g_dbus_connection_unregister_object(impl->bus, registration);
    }
  });
  platform::desktop::closeBus(impl_->bus);
  g_dbus_node_info_unref(impl_->node);
}

std::vector<std::string> StandInPortal::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

bool StandInPortal::waitForCalls(const std::string& call, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count(impl_->calls.begin(), impl_->calls.end(), call)) >= count;
  });
}

std::vector<StandInPortal::Shortcut> StandInPortal::bound() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bound;
}

std::string StandInPortal::boundSession() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boundSession;
}

std::vector<std::string> StandInPortal::closedSessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::vector<std::string> StandInPortal::sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

void StandInPortal::closeSession(const std::string& session) {
  std::promise<void> done;
  impl_->thread.post([impl = impl_.get(), &session, &done] {
    impl->dropSession(session);
    g_dbus_connection_emit_signal(impl->bus, nullptr, session.c_str(), "org.freedesktop.portal.Session", "Closed",
                                  g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(impl->bus, nullptr, nullptr);
    done.set_value();
  });
  done.get_future().wait();
}

void StandInPortal::activate(const std::string& id, std::optional<std::string> session) {
  impl_->emit("Activated", id, session);
}

void StandInPortal::deactivate(const std::string& id, std::optional<std::string> session) {
  impl_->emit("Deactivated", id, session);
}

void StandInPortal::answerStarts(std::uint32_t code) {
  std::promise<void> done;
  impl_->thread.post([impl = impl_.get(), code, &done] {
    for (const auto& [sender, request] : std::exchange(impl->openStarts, {})) {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
      g_variant_builder_add(&results, "{sv}", "restore_token",
                            g_variant_new_string(impl->options.restoreToken.c_str()));
      g_dbus_connection_emit_signal(impl->bus, sender.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(u@a{sv})", code, g_variant_builder_end(&results)),
                                    nullptr);
    }
    g_dbus_connection_flush_sync(impl->bus, nullptr, nullptr);
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> StandInPortal::restoreTokenGiven() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->restoreGiven;
}

std::uint32_t StandInPortal::deviceTypes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->types;
}

std::vector<StandInPortal::Keysym> StandInPortal::keysyms() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->keysyms;
}

}  // namespace test_support::desktop
