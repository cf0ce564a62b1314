#include "platform/desktop/remote_desktop_key_poster.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/desktop/desktop_session.h"
#include "platform/desktop/portal_client.h"
#include "platform/desktop/x11_hot_key_service.h"

namespace platform::desktop {

namespace {

constexpr std::uint32_t kKeyboard = 1;
// Until the user revokes it.
constexpr std::uint32_t kPersistent = 2;
constexpr std::int32_t kControlKeysym = 0xffe3;  // Control_L
constexpr std::uint32_t kKeyReleased = 0;
constexpr std::uint32_t kKeyPressed = 1;

}  // namespace

struct RemoteDesktopKeyPoster::Impl {
  enum class State { idle, starting, started, refused };
  using Waiters = std::vector<std::function<void(KeystrokeReadiness)>>;

  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::idle;
  // The patience for the start under way ran out: the portal has not
  // answered (its dialog may be waiting for the user), and another wait
  // would only take as long again.
  bool waitedOut = false;
  // Those told of the answer to the start under way.
  Waiters waiters;
  // The client's thread only. `attempt` tells the answers of the start
  // under way from those of one given up.
  std::string session;
  std::uint64_t attempt = 0;

  // Last: its thread ends before what its tasks use goes.
  portal::PortalClient client;

  explicit Impl(Options given) : options(std::move(given)) {
    client.post([this] {
      client.subscribeSessionClosed([this](const std::string& closed) {
        if (!session.empty() && closed == session) forget();
      });
      client.watchPortal([this] { forget(); }, [] {});
    });
  }

  // The client's thread: the session ended (the portal closed it, or went
  // with it), so the next keystroke starts another. A refusal stands.
  void forget() {
    ++attempt;
    session.clear();
    Waiters told;
    {
      std::lock_guard lock(mutex);
      if (state == State::refused) return;
      // A question open when the portal went is never answered.
      told = std::exchange(waiters, {});
      state = State::idle;
      waitedOut = false;
    }
    tell(told, KeystrokeReadiness::unanswered);
  }

  void settle(std::uint64_t of, State outcome) {
    if (of != attempt) return;
    Waiters told;
    {
      std::lock_guard lock(mutex);
      state = outcome;
      told = std::exchange(waiters, {});
    }
    tell(told, readiness(outcome, false));
  }

  // The client's thread: the patience for start `of` ran out.
  void waitOut(std::uint64_t of) {
    if (of != attempt) return;
    Waiters told;
    {
      std::lock_guard lock(mutex);
      // This start was answered, or forgotten, before its patience ran out.
      if (state != State::starting) return;
      waitedOut = true;
      told = std::exchange(waiters, {});
    }
    tell(told, KeystrokeReadiness::unanswered);
  }

  // Outside the mutex, once `told` left the waiters: a waiter may well ask
  // the poster again.
  void tell(const Waiters& told, KeystrokeReadiness answer) {
    changed.notify_all();
    for (const auto& waiter : told) waiter(answer);
  }

  // Under the mutex: the first keystroke, or the first after the session
  // ended, starts one. Whether it did.
  bool startIfIdle() {
    if (state != State::idle) return false;
    state = State::starting;
    waitedOut = false;
    client.post([this] { start(); });
    return true;
  }

  // Under the mutex: the end of a wait for the start under way.
  bool settledOrWaitedOut() const { return state != State::starting || waitedOut; }

  // On the client's thread's context, which ends with the client: a timer
  // that outlives the poster never fires.
  void armPatience(std::uint64_t of) {
    struct Armed {
      Impl* impl;
      std::uint64_t of;
    };
    const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(options.patience.count(), 0, G_MAXUINT);
    GSource* timer = g_timeout_source_new(static_cast<guint>(milliseconds));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          const auto* armed = static_cast<Armed*>(data);
          armed->impl->waitOut(armed->of);
          return G_SOURCE_REMOVE;
        },
        new Armed{this, of}, [](gpointer data) { delete static_cast<Armed*>(data); });
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
  }

  static KeystrokeReadiness readiness(State state, bool waitedOut) {
    switch (state) {
      case State::started:
        return KeystrokeReadiness::ready;
      case State::refused:
        return KeystrokeReadiness::refused;
      case State::starting:
        return waitedOut ? KeystrokeReadiness::unanswered : KeystrokeReadiness::askingUser;
      case State::idle:
        break;
    }
    // The portal went before it answered.
    return KeystrokeReadiness::unanswered;
  }

  // The client's thread: CreateSession, SelectDevices, Start.
  void start() {
    const std::uint64_t current = ++attempt;
    armPatience(current);
    const std::string token = client.token();
    GVariantBuilder* created = portal::requestOptions(token);
    g_variant_builder_add(created, "{sv}", "session_handle_token", g_variant_new_string(client.token().c_str()));
    client.request(kRemoteDesktopInterface.data(), "CreateSession",
                   g_variant_new("(@a{sv})", portal::endOptions(created)), token,
                   [this, current](std::uint32_t code, GVariant* results) {
                     if (current != attempt) return client.closeSession(portal::stringEntry(results, "session_handle"));
                     session = portal::stringEntry(results, "session_handle");
                     if (code != portal::kResponseSuccess || session.empty()) return settle(current, State::refused);
                     selectDevices(current);
                   });
  }

  void selectDevices(std::uint64_t current) {
    const std::string token = client.token();
    GVariantBuilder* selected = portal::requestOptions(token);
    g_variant_builder_add(selected, "{sv}", "types", g_variant_new_uint32(kKeyboard));
    g_variant_builder_add(selected, "{sv}", "persist_mode", g_variant_new_uint32(kPersistent));
    if (options.loadRestoreToken) {
      if (const auto restore = options.loadRestoreToken(); restore && !restore->empty()) {
        g_variant_builder_add(selected, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
      }
    }
    client.request(kRemoteDesktopInterface.data(), "SelectDevices",
                   g_variant_new("(o@a{sv})", session.c_str(), portal::endOptions(selected)), token,
                   [this, current](std::uint32_t code, GVariant*) {
                     if (current != attempt) return;
                     if (code != portal::kResponseSuccess) return settle(current, State::refused);
                     startSession(current);
                   });
  }

  void startSession(std::uint64_t current) {
    const std::string token = client.token();
    client.request(kRemoteDesktopInterface.data(), "Start",
                   g_variant_new("(os@a{sv})", session.c_str(), "", portal::endOptions(portal::requestOptions(token))),
                   token, [this, current](std::uint32_t code, GVariant* results) {
                     if (current != attempt) return;
                     std::uint32_t devices = 0;
                     if (results == nullptr || !g_variant_lookup(results, "devices", "u", &devices)) devices = 0;
                     if (code != portal::kResponseSuccess || (devices & kKeyboard) == 0) {
                       return settle(current, State::refused);
                     }
                     if (const std::string restore = portal::stringEntry(results, "restore_token");
                         !restore.empty() && options.saveRestoreToken) {
                       options.saveRestoreToken(restore);
                     }
                     settle(current, State::started);
                   });
  }

  void key(std::int32_t keysym, std::uint32_t keyState) {
    GVariant* reply = client.call(kRemoteDesktopInterface.data(), "NotifyKeyboardKeysym",
                                  g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, keysym, keyState));
    if (reply != nullptr) g_variant_unref(reply);
  }
};

RemoteDesktopKeyPoster::RemoteDesktopKeyPoster(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

RemoteDesktopKeyPoster::~RemoteDesktopKeyPoster() = default;

bool RemoteDesktopKeyPoster::prepareKeystroke(std::uint32_t keyCode) {
  if (!keysymForVirtualKeyCode(keyCode) || !impl_->client.connected()) return false;
  std::unique_lock lock(impl_->mutex);
  if (!impl_->startIfIdle() && impl_->state == Impl::State::starting && impl_->waitedOut) {
    // Still unanswered: the session starts if the user answers at last.
    return false;
  }
  if (!impl_->changed.wait_for(lock, impl_->options.patience, [&] { return impl_->settledOrWaitedOut(); })) {
    impl_->waitedOut = true;
  }
  return impl_->state == Impl::State::started;
}

KeystrokeReadiness RemoteDesktopKeyPoster::prepareKeystrokeUnlessAsking(std::uint32_t keyCode) {
  if (!keysymForVirtualKeyCode(keyCode) || !impl_->client.connected()) return KeystrokeReadiness::unavailable;
  std::unique_lock lock(impl_->mutex);
  if (impl_->startIfIdle()) {
    impl_->changed.wait_for(lock, impl_->options.promptness, [&] { return impl_->settledOrWaitedOut(); });
  }
  return Impl::readiness(impl_->state, impl_->waitedOut);
}

void RemoteDesktopKeyPoster::whenAnswered(std::uint32_t, std::function<void(KeystrokeReadiness)> answered) {
  KeystrokeReadiness now;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state == Impl::State::starting && !impl_->waitedOut) {
      impl_->waiters.push_back(std::move(answered));
      return;
    }
    now = Impl::readiness(impl_->state, impl_->waitedOut);
  }
  answered(now);
}

void RemoteDesktopKeyPoster::postKeystroke(pid_t, std::uint32_t keyCode, std::uint64_t flags) {
  const auto keysym = keysymForVirtualKeyCode(keyCode);
  if (!keysym) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != Impl::State::started) return;
  }
  const bool control = (flags & commandFlag) != 0;
  impl_->client.post([impl = impl_.get(), key = static_cast<std::int32_t>(*keysym), control] {
    if (control) impl->key(kControlKeysym, kKeyPressed);
    impl->key(key, kKeyPressed);
    impl->key(key, kKeyReleased);
    if (control) impl->key(kControlKeysym, kKeyReleased);
  });
}

}  // namespace platform::desktop
