#include "platform/desktop/atspi_accessibility.h"

// GLib and AT-SPI before Xlib, whose macros clash with them.
#include <atspi/atspi.h>
// After the library's main header, which it needs.
#include <atspi/atspi-gmain.h>
#include <dlfcn.h>
#include <gio/gio.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/desktop/atspi_focus_tracker.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/x11_error_trap.h"

namespace platform::desktop {

namespace {

// The thread that makes the process's AT-SPI calls: the one that took them
// over (handleEventsOnThisThread) until its backend goes, else the first to
// make one. The library is not thread-safe, and one per process: its objects
// share caches and tables that a call or a release on another thread
// corrupts, so every entry notes its thread and one on any other is counted.
class AtspiCallingThread {
 public:
  static AtspiCallingThread& process() {
    static AtspiCallingThread thread;
    return thread;
  }

  void takeOver() { owner_.store(std::this_thread::get_id()); }
  void release() { owner_.store(std::thread::id()); }
  void enter() {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner;
    if (owner_.compare_exchange_strong(owner, self) || owner == self) return;
    strays_.fetch_add(1);
  }
  int strays() const { return strays_.load(); }

 private:
  std::atomic<std::thread::id> owner_{std::thread::id()};
  std::atomic<int> strays_{0};
};

void enterAtspi() { AtspiCallingThread::process().enter(); }

// The context of the thread that took the calls over, while it has them.
std::atomic<GMainContext*> takenOverContext{nullptr};

// Method calls of AT-SPI wait this long for an application's answer.
constexpr int kCallTimeoutMs = 500;
constexpr int kStartupTimeoutMs = 2000;
// D-Bus calls of the accessibility bus's own status.
constexpr int kStatusTimeoutMs = 500;
// A depth-first search for the focused element stops after this many nodes.
constexpr int kMaximumSearchedNodes = 2000;

class AtspiElement final : public AXElementHandle {
 public:
  // Takes over one reference.
  explicit AtspiElement(AtspiAccessible* object) : object_(object) {}
  ~AtspiElement() override {
    enterAtspi();
    if (object_ != nullptr) g_object_unref(object_);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  AtspiAccessible* object() const { return object_; }

 private:
  AtspiAccessible* object_;
};

AXElement wrap(AtspiAccessible* object) { return std::make_shared<AtspiElement>(object); }

// Every use of an element passes here: the place to note the calling thread.
AtspiAccessible* objectOf(const AXElement& element) {
  enterAtspi();
  const auto* atspi = dynamic_cast<const AtspiElement*>(element.get());
  return atspi != nullptr ? atspi->object() : nullptr;
}

// None when the object lacks its application's bus name or its path.
std::optional<AXElementID> idOf(AtspiAccessible* object) {
  const AtspiObject* named = ATSPI_OBJECT(object);
  if (named->app == nullptr || named->app->bus_name == nullptr || named->path == nullptr) return std::nullopt;
  return AXElementID{named->app->bus_name, named->path};
}

// Clears a GError and tells whether there was one.
bool failed(GError*& error) {
  if (error == nullptr) return false;
  g_clear_error(&error);
  return true;
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  if (states == nullptr) return false;
  const bool result = atspi_state_set_contains(states, state) != FALSE;
  g_object_unref(states);
  return result;
}

// The accessibility bus's own switch, on the session bus.
std::optional<bool> accessibilityEnabled() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kStatusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> result;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    result = g_variant_get_boolean(value) != FALSE;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

void enableAccessibility() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kStatusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
}

void openAccessibilitySettings() {
  gchar* program = g_find_program_in_path("gnome-control-center");
  if (program == nullptr) return;
  gchar panel[] = "universal-access";
  gchar* argv[] = {program, panel, nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the settings run detached and leave no
  // zombie behind.
  g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  g_free(program);
}

}  // namespace

struct AtspiAccessibility::Impl {
  std::optional<std::string> displayName;
  std::mutex displayMutex;
  Display* display = nullptr;
  bool atspiStarted = false;
  // The context AT-SPI's connections were moved to, when they were.
  GMainContext* context = nullptr;
  // A Wayland session's source of the frontmost process, made on first use.
  std::mutex trackerMutex;
  std::unique_ptr<AtspiFocusTracker> focusTracker;

  AtspiFocusTracker& tracker() {
    std::lock_guard lock(trackerMutex);
    if (!focusTracker) focusTracker = std::make_unique<AtspiFocusTracker>();
    return *focusTracker;
  }

  // The tracker's answer once it has read the state at start: a dictation
  // started right after the application (by its command line, say) must not
  // miss the field that had the focus before.
  std::optional<AtspiFocusTracker::Focus> trackedFocus() {
    AtspiFocusTracker& focus = tracker();
    focus.waitUntilListening(std::chrono::milliseconds(kStartupTimeoutMs));
    return focus.focus();
  }

  std::optional<pid_t> focusedProcess() {
    const auto focus = trackedFocus();
    return focus ? std::optional<pid_t>(focus->pid) : std::nullopt;
  }

  ~Impl() {
    if (context != nullptr) {
      // The thread that took the calls over has ended before its backend:
      // they go back to whichever thread makes the next one, and the bus's
      // traffic to the default context.
      AtspiCallingThread::process().release();
      takenOverContext.store(nullptr);
      enterAtspi();
      atspi_set_main_context(g_main_context_default());
      g_main_context_unref(context);
    }
    if (display != nullptr) {
      x11::forget(display);
      XCloseDisplay(display);
    }
  }

  bool startAtspi() {
    if (!atspiStarted) {
      enterAtspi();
      const int status = atspi_init();
      atspiStarted = status == 0 || status == 1;
      atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    }
    return atspiStarted;
  }

  // Under displayMutex.
  bool openDisplay() {
    if (display != nullptr) return true;
    display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
    if (display == nullptr) return false;
    x11::watch(display);
    return true;
  }

  // A 32-bit property's first item.
  std::optional<unsigned long> cardinal(Window window, const char* name, Atom type) {
    const Atom property = XInternAtom(display, name, False);
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> result;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        actualType == type && format == 32 && count >= 1 && data != nullptr) {
      result = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data != nullptr) XFree(data);
    return result;
  }

  // The active window's _NET_WM_PID, and its WM_CLASS.
  std::optional<pid_t> activeWindowProcess(std::optional<std::string>& windowClass) {
    std::lock_guard lock(displayMutex);
    if (!openDisplay()) return std::nullopt;
    // The active window may be gone by now: its errors are expected.
    x11::beginCheck(display);
    const auto window = cardinal(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    std::optional<unsigned long> pid;
    if (window && *window != 0) {
      pid = cardinal(*window, "_NET_WM_PID", XA_CARDINAL);
      XClassHint hint{};
      if (XGetClassHint(display, *window, &hint) != 0) {
        if (hint.res_class != nullptr && *hint.res_class != '\0') windowClass = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
    }
    const int error = x11::endCheck(display);
    if (error != 0 || !pid || *pid == 0 || *pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) {
      return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
  }

  AtspiAccessible* application(pid_t pid) {
    enterAtspi();
    if (!startAtspi()) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return nullptr;
    GError* error = nullptr;
    AtspiAccessible* result = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    failed(error);
    for (int i = 0; i < count && result == nullptr; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (failed(error) || child == nullptr) continue;
      const guint owner = atspi_accessible_get_process_id(child, &error);
      if (!failed(error) && owner == static_cast<guint>(pid)) {
        result = child;
      } else {
        g_object_unref(child);
      }
    }
    g_object_unref(desktop);
    return result;
  }

  // The first focused descendant through the Collection interface, for the
  // toolkits that offer it.
  AtspiAccessible* focusedThroughCollection(AtspiAccessible* object) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(object);
    if (collection == nullptr) return nullptr;
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule =
        atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                             ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
    GError* error = nullptr;
    GArray* matches =
        atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 2, TRUE, &error);
    failed(error);
    AtspiAccessible* result = nullptr;
    if (matches != nullptr) {
      for (guint i = 0; i < matches->len; ++i) {
        AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
        if (result == nullptr && match != nullptr && !same(match, object)) {
          result = match;
        } else if (match != nullptr) {
          g_object_unref(match);
        }
      }
      g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return result;
  }

  // Depth first, in child order, over a bounded number of nodes; the
  // children of an element that manages its descendants (a long list or a
  // table) are not walked.
  AtspiAccessible* focusedThroughSearch(AtspiAccessible* object) {
    return search(object, [](AtspiAccessible*, AtspiStateSet* states) {
      return states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    });
  }

  // The element `id` names in the tree of the application of process `pid`;
  // none when that application (`applicationFound` false) or the element is
  // not found.
  AtspiAccessible* elementOf(pid_t pid, const AXElementID& id, bool& applicationFound) {
    AtspiAccessible* application = this->application(pid);
    applicationFound = application != nullptr;
    if (application == nullptr) return nullptr;
    AtspiAccessible* element = descendantAt(application, id.application, id.path);
    g_object_unref(application);
    return element;
  }

  // The descendant at `path` of the application at `busName`.
  AtspiAccessible* descendantAt(AtspiAccessible* object, const std::string& busName, const std::string& path) {
    return search(object, [&](AtspiAccessible* node, AtspiStateSet*) {
      const AtspiObject* candidate = ATSPI_OBJECT(node);
      return candidate->app != nullptr && candidate->app->bus_name != nullptr && candidate->path != nullptr &&
             busName == candidate->app->bus_name && path == candidate->path;
    });
  }

  // The first descendant that `matches`, depth first.
  AtspiAccessible* search(AtspiAccessible* object,
                          const std::function<bool(AtspiAccessible* node, AtspiStateSet* states)>& matches) {
    GError* error = nullptr;
    std::vector<AtspiAccessible*> stack;
    auto pushChildren = [&](AtspiAccessible* parent) {
      const int count = atspi_accessible_get_child_count(parent, &error);
      if (failed(error)) return;
      for (int i = count - 1; i >= 0; --i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, &error);
        if (!failed(error) && child != nullptr) stack.push_back(child);
      }
    };
    pushChildren(object);
    AtspiAccessible* result = nullptr;
    int searched = 0;
    while (!stack.empty() && result == nullptr && searched < kMaximumSearchedNodes) {
      AtspiAccessible* node = stack.back();
      stack.pop_back();
      ++searched;
      AtspiStateSet* states = atspi_accessible_get_state_set(node);
      const bool found = matches(node, states);
      const bool manages = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
      if (states != nullptr) g_object_unref(states);
      if (found) {
        result = node;
        break;
      }
      if (!manages) pushChildren(node);
      g_object_unref(node);
    }
    for (AtspiAccessible* rest : stack) g_object_unref(rest);
    return result;
  }

  static bool same(AtspiAccessible* a, AtspiAccessible* b) {
    if (a == nullptr || b == nullptr) return false;
    const auto first = idOf(a);
    const auto second = idOf(b);
    if (!first || !second) return a == b;
    return *first == *second;
  }
};

AtspiAccessibility::AtspiAccessibility(std::optional<std::string> displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::trusted() {
  if (!isWaylandSession()) {
    std::lock_guard lock(impl_->displayMutex);
    if (!impl_->openDisplay()) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(impl_->display, &event, &error, &major, &minor)) return false;
  }
  // Asked of the bus's launcher, never of AT-SPI itself: any thread may ask.
  return accessibilityEnabled().value_or(false);
}

void AtspiAccessibility::requestTrust() {
  enableAccessibility();
  openAccessibilitySettings();
}

std::optional<pid_t> AtspiAccessibility::frontmostProcess() {
  if (isWaylandSession()) return impl_->focusedProcess();
  std::optional<std::string> ignored;
  return impl_->activeWindowProcess(ignored);
}

std::optional<FrontmostApplication> AtspiAccessibility::frontmostApplication() {
  FrontmostApplication front;
  std::optional<std::string> windowClass;
  const std::optional<pid_t> pid =
      isWaylandSession() ? impl_->focusedProcess() : impl_->activeWindowProcess(windowClass);
  if (!pid) return std::nullopt;
  front.pid = *pid;
  if (AtspiAccessible* application = impl_->application(front.pid)) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(application, &error);
    if (!failed(error) && name != nullptr && *name != '\0') front.localizedName = name;
    g_free(name);
    g_object_unref(application);
  }
  if (!front.localizedName) front.localizedName = windowClass;
  return front;
}

AXElement AtspiAccessibility::applicationElement(pid_t pid) { return wrap(impl_->application(pid)); }

AXResult<AXElement> AtspiAccessibility::systemWideFocusedElement() {
  if (!isWaylandSession()) return {AXError::attributeUnsupported, std::nullopt};
  enterAtspi();
  // The element the focus events named last: it keeps being the answer while
  // a window of ours has the focus and the element's own state says it has
  // not.
  const auto focus = impl_->trackedFocus();
  if (!focus || focus->path.empty()) return {AXError::noValue, std::nullopt};
  bool applicationFound = false;
  AtspiAccessible* element = impl_->elementOf(focus->pid, {focus->busName, focus->path}, applicationFound);
  if (!applicationFound) return {AXError::cannotComplete, std::nullopt};
  if (element == nullptr) return {AXError::noValue, std::nullopt};
  return {AXError::success, wrap(element)};
}

AXElement AtspiAccessibility::element(pid_t pid, const AXElementID& id) {
  bool applicationFound = false;
  AtspiAccessible* element = impl_->elementOf(pid, id, applicationFound);
  return element != nullptr ? wrap(element) : nullptr;
}

AXResult<std::string> AtspiAccessibility::role(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  if (failed(error)) return {AXError::cannotComplete, std::nullopt};
  if (hasState(object, ATSPI_STATE_EDITABLE)) {
    switch (role) {
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_PASSWORD_TEXT:
        return {AXError::success, "AXTextField"};
      case ATSPI_ROLE_TEXT:
        return {AXError::success, hasState(object, ATSPI_STATE_MULTI_LINE) ? "AXTextArea" : "AXTextField"};
      case ATSPI_ROLE_COMBO_BOX:
        return {AXError::success, "AXComboBox"};
      default:
        break;
    }
  }
  gchar* name = atspi_accessible_get_role_name(object, &error);
  if (failed(error) || name == nullptr) {
    g_free(name);
    return {AXError::cannotComplete, std::nullopt};
  }
  std::string result(name);
  g_free(name);
  return {AXError::success, std::move(result)};
}

AXResult<std::string> AtspiAccessibility::subrole(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(object, &error);
  if (failed(error)) return {AXError::cannotComplete, std::nullopt};
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return {AXError::success, "AXSecureTextField"};
  return {AXError::noValue, std::nullopt};
}

AXResult<pid_t> AtspiAccessibility::processIdentifier(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(object, &error);
  if (failed(error)) return {AXError::cannotComplete, std::nullopt};
  return {AXError::success, static_cast<pid_t>(pid)};
}

AXResult<AXElement> AtspiAccessibility::focusedElement(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  AtspiAccessible* focused = impl_->focusedThroughCollection(object);
  if (focused == nullptr) focused = impl_->focusedThroughSearch(object);
  if (focused == nullptr) return {AXError::noValue, std::nullopt};
  if (isWaylandSession()) {
    if (const auto found = idOf(focused)) impl_->tracker().noteFocusedElement(found->application, found->path);
  }
  return {AXError::success, wrap(focused)};
}

AXResult<AXTextRange> AtspiAccessibility::selectedTextRange(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (text == nullptr) return {AXError::noValue, std::nullopt};
  GError* error = nullptr;
  AXResult<AXTextRange> result{AXError::cannotComplete, std::nullopt};
  const int selections = atspi_text_get_n_selections(text, &error);
  if (!failed(error) && selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text, 0, &error);
    if (!failed(error) && range != nullptr) {
      const long start = std::min(range->start_offset, range->end_offset);
      const long end = std::max(range->start_offset, range->end_offset);
      result = {AXError::success, AXTextRange{start, end - start}};
    }
    g_free(range);
  } else {
    const int caret = atspi_text_get_caret_offset(text, &error);
    if (!failed(error)) result = {AXError::success, AXTextRange{caret, 0}};
  }
  g_object_unref(text);
  return result;
}

AXResult<std::string> AtspiAccessibility::stringForRange(const AXElement& element, AXTextRange range) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {AXError::invalidUIElement, std::nullopt};
  if (range.location < 0 || range.length < 0 || range.location > INT_MAX - range.length)
    return {AXError::illegalArgument, std::nullopt};
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (text == nullptr) return {AXError::noValue, std::nullopt};
  GError* error = nullptr;
  gchar* contents = atspi_text_get_text(text, static_cast<gint>(range.location),
                                        static_cast<gint>(range.location + range.length), &error);
  AXResult<std::string> result{AXError::cannotComplete, std::nullopt};
  if (!failed(error) && contents != nullptr) result = {AXError::success, std::string(contents)};
  g_free(contents);
  g_object_unref(text);
  return result;
}

std::int32_t AtspiAccessibility::setManualAccessibility(const AXElement&) { return AXError::attributeUnsupported; }

bool AtspiAccessibility::equal(const AXElement& a, const AXElement& b) {
  return Impl::same(objectOf(a), objectOf(b));
}

AXElementID AtspiAccessibility::identify(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return {};
  return idOf(object).value_or(AXElementID{});
}

std::int32_t AtspiAccessibility::insertText(const AXElement& element, const AXTextRange& selection,
                                            const std::string& text) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return AXError::invalidUIElement;
  if (selection.location < 0 || selection.length < 0 ||
      selection.location > std::numeric_limits<gint>::max() - selection.length ||
      text.size() > static_cast<std::size_t>(std::numeric_limits<gint>::max()) ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return AXError::illegalArgument;
  }
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(object);
  if (editable == nullptr) return AXError::notImplemented;
  const auto start = static_cast<gint>(selection.location);
  GError* error = nullptr;
  bool done = true;
  if (selection.length > 0) {
    done =
        atspi_editable_text_delete_text(editable, start, start + static_cast<gint>(selection.length), &error) != FALSE;
    done = !failed(error) && done;
  }
  if (done) {
    // The length is in bytes: toolkits that read it (GTK) take it as the
    // size of the UTF-8 text.
    done =
        atspi_editable_text_insert_text(editable, start, text.c_str(), static_cast<gint>(text.size()), &error) != FALSE;
    done = !failed(error) && done;
  }
  g_object_unref(editable);
  if (!done) return AXError::cannotComplete;
  // Where typing would have left it; a toolkit that moved it already does
  // not mind.
  if (AtspiText* caret = atspi_accessible_get_text_iface(object)) {
    const long long after =
        static_cast<long long>(start) + g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
    atspi_text_set_caret_offset(caret, static_cast<gint>(std::min<long long>(after, std::numeric_limits<gint>::max())),
                                &error);
    failed(error);
    g_object_unref(caret);
  }
  return AXError::success;
}

void AtspiAccessibility::handleEventsOnThisThread() {
  AtspiCallingThread::process().takeOver();
  if (isWaylandSession()) impl_->tracker();
  if (impl_->context != nullptr) return;
  // Before the library starts: the connection it opens then is this
  // thread's from its first message on.
  impl_->context = g_main_context_new();
  takenOverContext.store(impl_->context);
  if (!impl_->startAtspi()) {
    takenOverContext.store(nullptr);
    g_main_context_unref(std::exchange(impl_->context, nullptr));
    return;
  }
  atspi_set_main_context(impl_->context);
}

void AtspiAccessibility::dispatchPending() {
  if (impl_->context == nullptr) return;
  enterAtspi();
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
}

int AtspiAccessibility::callsOnOtherThreads() { return AtspiCallingThread::process().strays(); }

std::optional<std::string> AtspiAccessibility::text(const AXElement& element) {
  AtspiAccessible* object = objectOf(element);
  if (object == nullptr) return std::nullopt;
  AtspiText* text = atspi_accessible_get_text_iface(object);
  if (text == nullptr) return std::nullopt;
  GError* error = nullptr;
  gchar* contents = atspi_text_get_text(text, 0, -1, &error);
  std::optional<std::string> result;
  if (!failed(error) && contents != nullptr) result = contents;
  g_free(contents);
  g_object_unref(text);
  return result;
}

}  // namespace platform::desktop

// AT-SPI opens a connection of an application's own when the application
// offers one (GTK's bridge does, Qt's does not) and attaches it, through this
// function, to the default main context, whatever atspi_set_main_context
// chose. That is the context of the main thread's event loop (Qt's runs it):
// the main thread then read the replies to the calls the accessibility
// thread made to a GTK application, which gave up on them after half a
// second (its fields "changed", their text unread), and ran the library's
// own handlers beside that thread. The library calls the function through its
// table of symbols, where this definition comes first: it gives such a
// connection the context of the thread that makes the calls, while one does,
// and leaves the work to the library's own definition.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
  using Setup = void (*)(DBusConnection*, GMainContext*);
  static const auto library = reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
  GMainContext* const taken = platform::desktop::takenOverContext.load();
  if (taken != nullptr && (context == nullptr || context == g_main_context_default())) context = taken;
  if (library != nullptr) library(connection, context);
}
