#include "platform/desktop/atspi_focus_tracker.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/gdbus_thread.h"

namespace platform::desktop {

namespace {

constexpr int kFocusCallTimeoutMs = 500;
// The calls to the session bus and the registry made once at start: an
// accessibility bus or registry started on demand on a busy desktop may take
// a few seconds, and a call that gives up early leaves the tracker deaf for
// the whole run. Applications' own answers keep the short limit: one that
// hangs must not hold up the events.
constexpr int kStartCallTimeoutMs = 5000;
// The registry's list of applications is read at start; a desktop has a few
// dozen at most.
constexpr std::size_t kMaximumScannedApplications = 200;
constexpr std::uint32_t kActiveStateBit = 1u << 1;  // ATSPI_STATE_ACTIVE
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* kTrackedEvents[] = {"object:state-changed:focused", "window:activate", "window:deactivate"};

// The accessibility bus's address: the variable that overrides it, else the
// session bus's org.a11y.Bus.
std::string accessibilityBusAddress() {
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set != nullptr && *set != '\0') return set;
  GDBusConnection* session = openSessionBus();
  if (session == nullptr) return {};
  std::string address;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kStartCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (reply != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
  }
  closeBus(session);
  return address;
}

}  // namespace

struct AtspiFocusTracker::Impl {
  enum class Start { starting, listening, failed };

  const pid_t own = getpid();
  mutable std::mutex mutex;
  mutable std::condition_variable started;
  Start start = Start::starting;
  // The other application that had the focus last.
  std::optional<Focus> last;
  // Its window was deactivated while none of ours was active: the focus
  // went to an application the bus does not know.
  bool lastGone = false;
  // A window of this process is active.
  bool ownActive = false;
  // Events seen: the state read at start must not undo a newer event.
  std::uint64_t events = 0;

  // The tracker's thread only.
  GDBusConnection* bus = nullptr;
  std::map<std::string, std::optional<pid_t>> processes;
  std::vector<guint> subscriptions;

  // Last: it ends before the rest goes.
  GDBusThread thread;

  Impl() {
    thread.post([this] { begin(); });
  }

  ~Impl() {
    thread.stop([this] {
      for (const guint subscription : subscriptions) g_dbus_connection_signal_unsubscribe(bus, subscription);
    });
    closeBus(bus);
  }

  void settle(Start outcome) {
    {
      std::lock_guard lock(mutex);
      start = outcome;
    }
    started.notify_all();
  }

  GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                 GVariant* parameters, const GVariantType* reply, int callTimeoutMs = kFocusCallTimeoutMs) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, reply,
                                                   G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return result;
  }

  std::optional<pid_t> processOf(const std::string& sender) {
    if (const auto known = processes.find(sender); known != processes.end()) return known->second;
    std::optional<pid_t> pid;
    if (GVariant* reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                 g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"))) {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      if (value != 0) pid = static_cast<pid_t>(value);
      g_variant_unref(reply);
      // Only an answer is kept: a call that timed out on a busy bus is asked
      // again with the sender's next event, not taken as "no process".
      processes.emplace(sender, pid);
    }
    return pid;
  }

  // An element of `sender`'s took the focus (`path`), or a window of it
  // became active (no path).
  void focusMovedTo(const std::string& sender, const std::string& path) {
    const std::optional<pid_t> pid = processOf(sender);
    std::lock_guard lock(mutex);
    ++events;
    if (pid == own) {
      // The application the focus came from is still the one to answer.
      ownActive = true;
      lastGone = false;
      return;
    }
    if (!pid) return;
    if (!last || last->busName != sender) {
      last = Focus{*pid, sender, path};
    } else if (!path.empty()) {
      last->path = path;
    }
    lastGone = false;
  }

  void deactivated(const std::string& sender) {
    const std::optional<pid_t> pid = processOf(sender);
    std::lock_guard lock(mutex);
    ++events;
    if (pid == own) {
      ownActive = false;
      return;
    }
    // A late deactivation of a window that had the focus before says
    // nothing about the one that has it now.
    if (last && last->busName == sender && !ownActive) lastGone = true;
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (sender == nullptr) return;
    const std::string_view name(member);
    if (std::string_view(interface) == "org.a11y.atspi.Event.Window") {
      if (name == "Activate") self->focusMovedTo(sender, {});
      if (name == "Deactivate") self->deactivated(sender);
      return;
    }
    // object:state-changed:focused, with detail1 1 when the focus arrives.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
    gint32 arrived = 0;
    g_variant_get(parameters, "(&siiva{sv})", nullptr, &arrived, nullptr, nullptr, nullptr);
    if (arrived == 1) self->focusMovedTo(sender, path != nullptr ? path : "");
  }

  void subscribe(const char* interface, const char* member, const char* detail) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, nullptr, interface, member, nullptr, detail,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
  }

  // Applications send only the events someone registered for. The
  // registry's method took the event name alone before it took properties
  // and an application too.
  void registerEvents() {
    const gchar* const noProperties[] = {nullptr};
    for (const char* event : kTrackedEvents) {
      GVariant* reply = call(kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent",
                             g_variant_new("(s^ass)", event, noProperties, ""), nullptr, kStartCallTimeoutMs);
      if (reply == nullptr) {
        reply = call(kRegistry, "/org/a11y/atspi/registry", kRegistry, "RegisterEvent", g_variant_new("(s)", event),
                     nullptr, kStartCallTimeoutMs);
      }
      if (reply != nullptr) g_variant_unref(reply);
    }
  }

  // The (bus name, path) children of an accessible.
  std::vector<std::pair<std::string, std::string>> children(const std::string& name, const std::string& path,
                                                            int timeoutMs = kFocusCallTimeoutMs) {
    std::vector<std::pair<std::string, std::string>> result;
    GVariant* reply = call(name.c_str(), path.c_str(), kAccessibleInterface, "GetChildren", nullptr,
                           G_VARIANT_TYPE("(a(so))"), timeoutMs);
    if (reply == nullptr) return result;
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(a(so))", &iterator);
    const gchar* childName = nullptr;
    const gchar* childPath = nullptr;
    while (g_variant_iter_next(iterator, "(&s&o)", &childName, &childPath)) result.emplace_back(childName, childPath);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
    return result;
  }

  bool active(const std::string& name, const std::string& path) {
    GVariant* reply =
        call(name.c_str(), path.c_str(), kAccessibleInterface, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
    if (reply == nullptr) return false;
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(au)", &iterator);
    guint32 first = 0;
    const bool read = g_variant_iter_next(iterator, "u", &first);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
    return read && (first & kActiveStateBit) != 0;
  }

  // The other application with an active window when the tracker starts.
  std::optional<Focus> activeApplication() {
    const auto applications = children(kRegistry, "/org/a11y/atspi/accessible/root", kStartCallTimeoutMs);
    for (std::size_t i = 0; i < applications.size() && i < kMaximumScannedApplications; ++i) {
      const auto& [name, path] = applications[i];
      const std::optional<pid_t> pid = processOf(name);
      if (!pid || *pid == own) continue;
      for (const auto& [windowName, windowPath] : children(name, path)) {
        if (active(windowName, windowPath)) return Focus{*pid, name, {}};
      }
    }
    return std::nullopt;
  }

  void begin() {
    const std::string address = accessibilityBusAddress();
    if (!address.empty()) bus = openBus(address);
    if (bus == nullptr) return settle(Start::failed);
    subscribe("org.a11y.atspi.Event.Object", "StateChanged", "focused");
    subscribe("org.a11y.atspi.Event.Window", "Activate", nullptr);
    subscribe("org.a11y.atspi.Event.Window", "Deactivate", nullptr);
    registerEvents();
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = events;
    }
    if (auto application = activeApplication()) {
      std::lock_guard lock(mutex);
      if (events == seen) last = std::move(application);
    }
    settle(Start::listening);
  }
};

AtspiFocusTracker::AtspiFocusTracker() : impl_(std::make_unique<Impl>()) {}

AtspiFocusTracker::~AtspiFocusTracker() = default;

std::optional<AtspiFocusTracker::Focus> AtspiFocusTracker::focus() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->lastGone) return std::nullopt;
  return impl_->last;
}

void AtspiFocusTracker::noteFocusedElement(const std::string& busName, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->last && impl_->last->busName == busName && !path.empty()) impl_->last->path = path;
}

bool AtspiFocusTracker::waitUntilListening(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  impl_->started.wait_for(lock, limit, [&] { return impl_->start != Impl::Start::starting; });
  return impl_->start == Impl::Start::listening;
}

}  // namespace platform::desktop
