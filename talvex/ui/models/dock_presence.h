#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"

// Whether the application presents itself as a regular application or only
// through its tray icon, decided from its open windows: regular while one of
// its titled windows is visible or minimized, accessory when none is left or
// the user sent the windows to the background. A Linux taskbar lists
// windows, not applications, so the policy is state that the tray and quit
// code read rather than a call into the desktop.
namespace talvex {

enum class ActivationPolicy { regular = 0, accessory = 1 };

// A window, as the decision sees it. Identifiers are never reused within a
// run.
using DockWindowId = std::uint64_t;

struct DockWindow {
  DockWindowId id = 0;
  bool panel = false;   // a floating tool window (an overlay, a palette)
  bool titled = false;  // has a title bar
  bool visible = false;
  bool minimized = false;
};

// The application's windows and whether the application is hidden as a whole.
class DockWindowList {
 public:
  virtual ~DockWindowList() = default;
  // Every window of the application, shown or not, in the application's order.
  virtual std::vector<DockWindow> windows() const = 0;
  virtual bool applicationHidden() const = 0;
};

// Main thread only. The window system's adapter reports window events
// through windowChanged, windowBecameKey and windowReleased.
class DockPresence {
 public:
  DockPresence(MainExecutor& executor, const DockWindowList& windows);
  DockPresence(const DockPresence&) = delete;
  DockPresence& operator=(const DockPresence&) = delete;

  // Once; from then on window events count, and a reconciliation is queued.
  void start();
  // Before a window is opened: become regular at once.
  void prepareToShow();
  // Lets a window count even when it is a panel or has no title bar; queues
  // a reconciliation. Works before start() too.
  void registerEditorWindow(DockWindowId window);
  // After the user chose to keep running in the background (and its windows
  // were hidden): every candidate window, shown or not, stops counting until
  // it becomes key again; reconciles at once. Ignored before start().
  void didChooseBackground();

  // A window closed, was minimized or restored, was shown or hidden, or the
  // application was unhidden: queues a reconciliation.
  void windowChanged();
  // A window became the key (active) window: a candidate counts again and,
  // when the policy is not regular, makes it regular at once.
  void windowBecameKey(const DockWindow& window);
  // A window was destroyed: it leaves the background and editor sets.
  void windowReleased(DockWindowId window);

  // Whether a window counts for the decision.
  bool isCandidate(const DockWindow& window) const;
  const Published<ActivationPolicy>& activationPolicy() const { return policy_; }
  bool started() const { return started_; }

 private:
  void schedule();
  void reconcile();

  MainExecutor& executor_;
  const DockWindowList& windows_;
  bool started_ = false;
  bool pending_ = false;
  std::unordered_set<DockWindowId> backgroundWindows_;
  std::unordered_set<DockWindowId> registeredEditors_;
  Published<ActivationPolicy> policy_{ActivationPolicy::regular};
  // The queued reconciliation holds this weakly, so it may outlive *this.
  std::shared_ptr<DockPresence*> self_ = std::make_shared<DockPresence*>(this);
};

}  // namespace talvex
