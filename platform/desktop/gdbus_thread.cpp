#include "platform/desktop/gdbus_thread.h"

#include <utility>

namespace platform::desktop {

GDBusThread::GDBusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // What the last task queued (a connection's unsubscriptions, say).
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_context_pop_thread_default(context_);
  });
}

GDBusThread::~GDBusThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void GDBusThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Always queued, so tasks run in the order given and never inside the
  // caller.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        static_cast<GDBusThread*>(data)->runNext();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GDBusThread::runNext() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
}

void GDBusThread::stop(std::function<void()> last) {
  if (!thread_.joinable()) return;
  post([this, last = std::move(last)] {
    if (last) last();
    g_main_loop_quit(loop_);
  });
  thread_.join();
}

GDBusConnection* openBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

GDBusConnection* openSessionBus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = openBus(address);
  g_free(address);
  return bus;
}

void closeBus(GDBusConnection* bus) {
  if (bus == nullptr) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace platform::desktop
