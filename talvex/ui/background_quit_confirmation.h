#pragma once

#include <functional>
#include <string_view>

// What the quit command of a tray application does instead of quitting at
// once: a modal question whether to keep the application running in the
// background (its windows close; the tray icon and enabled shortcuts stay),
// to quit it, or to cancel.
namespace talvex::BackgroundQuitConfirmation {

// What the question needs of the running application.
struct Environment {
  // Running in the background leaves the user a way back only through a
  // system tray; without one that choice is not offered.
  bool systemTrayAvailable = false;
  // The application's normal termination request.
  std::function<void()> terminate;
  // Told after the titled windows were hidden for the background.
  std::function<void()> didChooseBackground;
};

// The running application: its system tray, QCoreApplication::quit and the
// shared dock presence.
Environment applicationEnvironment();

// Asks, and returns once the question is closed and the choice carried out.
// `busy`: a task is in progress, so quitting is not offered. Main thread.
void request(std::string_view appName, bool busy);
void request(std::string_view appName, bool busy, const Environment& environment);

}  // namespace talvex::BackgroundQuitConfirmation
