#include "platform/desktop/portal_hot_key_service.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/desktop/desktop_session.h"
#include "platform/desktop/hot_key_handlers.h"
#include "platform/desktop/portal_client.h"
#include "platform/desktop/x11_hot_key_service.h"

namespace platform::desktop {

struct PortalHotKeyService::Impl {
  struct Shortcut {
    HotKeyID hotKey;
    std::string id;
    std::string description;
    std::string trigger;
  };

  std::map<std::uint32_t, std::string> descriptions;
  HotKeyHandlers handlers;

  // The registered set; changed on the caller's thread, read on the
  // client's.
  std::mutex mutex;
  std::map<HotKeyRef, Shortcut> registered;
  HotKeyRef nextRef = 1;
  std::atomic<bool> rebindQueued{false};

  // The client's thread only.
  std::string session;
  std::uint64_t generation = 0;
  std::vector<Shortcut> bound;
  // Ids of the shortcuts reported lost and not bound since.
  std::set<std::string> lost;
  // The portal dropped our session; it binds the set again when it is back.
  bool rebindWhenBack = false;

  // Last: its thread ends before what its tasks use goes.
  portal::PortalClient client;

  explicit Impl(std::map<std::uint32_t, std::string> descriptions) : descriptions(std::move(descriptions)) {
    client.post([this] {
      client.subscribe(kGlobalShortcutsInterface.data(), "Activated",
                       [this](GVariant* parameters) { relay(parameters, kHotKeyPressed); });
      client.subscribe(kGlobalShortcutsInterface.data(), "Deactivated",
                       [this](GVariant* parameters) { relay(parameters, kHotKeyReleased); });
      client.subscribeSessionClosed([this](const std::string& closed) {
        if (!session.empty() && closed == session) dropped();
      });
      client.watchPortal([this] { dropped(); },
                         [this] {
                           if (!rebindWhenBack) return;
                           rebindWhenBack = false;
                           rebind();
                         });
    });
  }

  // The client's thread: the desktop closed our session, or the portal went
  // with it. No shortcut has keys now; the portal, once back, binds them
  // again (a changed set does so sooner).
  void dropped() {
    ++generation;
    session.clear();
    bound.clear();
    // Lost already when the session closed before the portal went.
    if (rebindWhenBack) return;
    rebindWhenBack = true;
    lose(snapshot());
  }

  // Any thread: one rebind for any number of changes made before it runs.
  void scheduleRebind() {
    if (rebindQueued.exchange(true)) return;
    client.post([this] { rebind(); });
  }

  std::vector<Shortcut> snapshot() {
    std::lock_guard lock(mutex);
    std::vector<Shortcut> result;
    for (const auto& [ref, shortcut] : registered) result.push_back(shortcut);
    return result;
  }

  void lose(const std::vector<Shortcut>& shortcuts) {
    for (const Shortcut& shortcut : shortcuts) {
      lost.insert(shortcut.id);
      handlers.dispatch({shortcut.hotKey, kHotKeyLost});
    }
  }

  void rebind() {
    rebindQueued = false;
    rebindWhenBack = false;
    const std::uint64_t current = ++generation;
    bound.clear();
    if (!session.empty()) {
      client.closeSession(session);
      session.clear();
    }
    std::vector<Shortcut> shortcuts = snapshot();
    if (shortcuts.empty()) return;
    const std::string token = client.token();
    const std::string sessionToken = client.token();
    GVariantBuilder* options = portal::requestOptions(token);
    g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    client.request(kGlobalShortcutsInterface.data(), "CreateSession",
                   g_variant_new("(@a{sv})", portal::endOptions(options)), token,
                   [this, current, shortcuts](std::uint32_t code, GVariant* results) {
                     const std::string made = portal::stringEntry(results, "session_handle");
                     if (current != generation) {
                       client.closeSession(made);
                       return;
                     }
                     if (code != portal::kResponseSuccess || made.empty()) {
                       // A portal that did not answer at all may be on its way
                       // back.
                       if (results == nullptr) rebindWhenBack = true;
                       return lose(shortcuts);
                     }
                     session = made;
                     bind(current, shortcuts);
                   });
  }

  void bind(std::uint64_t current, const std::vector<Shortcut>& shortcuts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& shortcut : shortcuts) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(shortcut.trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", shortcut.id.c_str(), g_variant_builder_end(&properties));
    }
    const std::string token = client.token();
    client.request(kGlobalShortcutsInterface.data(), "BindShortcuts",
                   g_variant_new("(o@a(sa{sv})s@a{sv})", session.c_str(), g_variant_builder_end(&list), "",
                                 portal::endOptions(portal::requestOptions(token))),
                   token, [this, current, shortcuts](std::uint32_t code, GVariant* results) {
                     if (current != generation) return;
                     if (code != portal::kResponseSuccess) return lose(shortcuts);
                     // The desktop answers the shortcuts it bound; one it left out has
                     // no keys.
                     std::set<std::string> answered;
                     GVariant* list = results != nullptr
                                          ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                                          : nullptr;
                     if (list != nullptr) {
                       GVariantIter iterator;
                       g_variant_iter_init(&iterator, list);
                       const gchar* id = nullptr;
                       GVariant* properties = nullptr;
                       while (g_variant_iter_next(&iterator, "(&s@a{sv})", &id, &properties)) {
                         answered.insert(id);
                         g_variant_unref(properties);
                       }
                       g_variant_unref(list);
                     }
                     std::vector<Shortcut> missing;
                     for (const Shortcut& shortcut : shortcuts) {
                       if (list == nullptr || answered.count(shortcut.id) != 0) {
                         bound.push_back(shortcut);
                         if (lost.erase(shortcut.id) != 0) handlers.dispatch({shortcut.hotKey, kHotKeyBound});
                       } else {
                         missing.push_back(shortcut);
                       }
                     }
                     lose(missing);
                   });
  }

  // Activated and Deactivated: (session, shortcut id, timestamp, options).
  void relay(GVariant* parameters, std::uint32_t kind) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* from = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &from, &id, nullptr, nullptr);
    if (session.empty() || session != from) return;
    for (const Shortcut& shortcut : bound) {
      if (shortcut.id == id) {
        handlers.dispatch({shortcut.hotKey, kind});
        return;
      }
    }
  }
};

PortalHotKeyService::PortalHotKeyService(std::map<std::uint32_t, std::string> descriptions)
    : impl_(std::make_unique<Impl>(std::move(descriptions))) {}

PortalHotKeyService::~PortalHotKeyService() = default;

std::optional<std::string> PortalHotKeyService::preferredTrigger(std::uint32_t keyCode, std::uint32_t modifiers) {
  const auto keysym = keysymForVirtualKeyCode(keyCode);
  if (!keysym) return std::nullopt;
  std::string trigger;
  if ((modifiers & HotKeyModifier::control) != 0) trigger += "CTRL+";
  if ((modifiers & HotKeyModifier::option) != 0) trigger += "ALT+";
  if ((modifiers & HotKeyModifier::shift) != 0) trigger += "SHIFT+";
  if ((modifiers & HotKeyModifier::command) != 0) trigger += "LOGO+";
  // Letters and digits are their own key names; the space bar is the one
  // other key the table knows.
  if (*keysym == ' ') {
    trigger += "space";
  } else {
    trigger += static_cast<char>(*keysym);
  }
  return trigger;
}

std::string PortalHotKeyService::shortcutID(HotKeyID hotKey) {
  std::string id;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((hotKey.signature >> shift) & 0xff);
    id += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
  }
  return id + "-" + std::to_string(hotKey.id);
}

bool PortalHotKeyService::globalHotKeysUnavailable() const { return false; }

std::int32_t PortalHotKeyService::installHandler(HotKeyHandler handler, HotKeyHandlerRef& handlerRef) {
  if (!impl_->client.connected()) return kHotKeyServiceUnavailable;
  handlerRef = impl_->handlers.install(std::move(handler));
  return kHotKeyNoErr;
}

void PortalHotKeyService::removeHandler(HotKeyHandlerRef handlerRef) { impl_->handlers.remove(handlerRef); }

std::int32_t PortalHotKeyService::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID hotKey,
                                                 HotKeyRef& hotKeyRef) {
  const auto trigger = preferredTrigger(keyCode, modifiers);
  if (!trigger) return kHotKeyParameterError;
  if (!impl_->client.connected()) return kHotKeyServiceUnavailable;
  const auto described = impl_->descriptions.find(hotKey.id);
  Impl::Shortcut shortcut{.hotKey = hotKey,
                          .id = shortcutID(hotKey),
                          .description = described != impl_->descriptions.end()
                                             ? described->second
                                             : "Shortcut " + std::to_string(hotKey.id),
                          .trigger = *trigger};
  {
    std::lock_guard lock(impl_->mutex);
    hotKeyRef = impl_->nextRef++;
    impl_->registered.emplace(hotKeyRef, std::move(shortcut));
  }
  impl_->scheduleRebind();
  return kHotKeyNoErr;
}

void PortalHotKeyService::unregisterHotKey(HotKeyRef hotKeyRef) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->registered.erase(hotKeyRef) == 0) return;
  }
  impl_->scheduleRebind();
}

}  // namespace platform::desktop
