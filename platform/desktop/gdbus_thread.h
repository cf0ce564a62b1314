#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Private D-Bus connections, and a thread that runs a GLib main context of
// its own: the connections of this folder's services have their signals
// handled there, away from the application's threads.
//
// Include only from .cpp files: it brings in GLib.
namespace platform::desktop {

class GDBusThread {
 public:
  // Starts the thread; the context is its thread-default context, so
  // signals subscribed from tasks are handled on it.
  GDBusThread();
  // Stops it (as stop() without a last task) unless stopped already.
  ~GDBusThread();
  GDBusThread(const GDBusThread&) = delete;
  GDBusThread& operator=(const GDBusThread&) = delete;

  // Runs `task` on the thread, after the tasks posted before it; also when
  // called from the thread itself.
  void post(std::function<void()> task);
  // Runs `last` on the thread, then whatever it queued, and ends the thread.
  void stop(std::function<void()> last = nullptr);

 private:
  // Runs the oldest task queued; one call per post().
  void runNext();

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  // The tasks wait here, under a lock of ours, rather than in the sources'
  // data: GLib hands a source over to the thread with locks of its own,
  // which the race checker cannot see, so everything a task carries would
  // look unguarded to it.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// A private connection to the message bus at `address` (not GLib's shared
// one, whose signals would be handled wherever it was first made), or null.
GDBusConnection* openBus(const std::string& address);
// The same for the session bus.
GDBusConnection* openSessionBus();
// Closes and releases a connection from openBus; null is ignored.
void closeBus(GDBusConnection* bus);

}  // namespace platform::desktop
