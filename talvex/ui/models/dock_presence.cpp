#include "talvex/ui/models/dock_presence.h"

namespace talvex {

DockPresence::DockPresence(MainExecutor& executor, const DockWindowList& windows)
    : executor_(executor), windows_(windows) {}

void DockPresence::start() {
  if (started_) return;
  started_ = true;
  schedule();
}

void DockPresence::prepareToShow() {
  if (policy_.get() != ActivationPolicy::regular) policy_.set(ActivationPolicy::regular);
}

void DockPresence::registerEditorWindow(DockWindowId window) {
  registeredEditors_.insert(window);
  schedule();
}

void DockPresence::didChooseBackground() {
  if (!started_) return;
  for (const DockWindow& window : windows_.windows()) {
    if (isCandidate(window)) backgroundWindows_.insert(window.id);
  }
  reconcile();
}

void DockPresence::windowChanged() {
  if (started_) schedule();
}

void DockPresence::windowBecameKey(const DockWindow& window) {
  if (!started_) return;
  if (isCandidate(window)) {
    backgroundWindows_.erase(window.id);
    if (policy_.get() != ActivationPolicy::regular) policy_.set(ActivationPolicy::regular);
  }
  schedule();
}

void DockPresence::windowReleased(DockWindowId window) {
  backgroundWindows_.erase(window);
  registeredEditors_.erase(window);
}

bool DockPresence::isCandidate(const DockWindow& window) const {
  return registeredEditors_.contains(window.id) || (!window.panel && window.titled);
}

void DockPresence::schedule() {
  // The frequent window events of one pass of the main queue come down to
  // one reconciliation.
  if (pending_) return;
  pending_ = true;
  executor_.post([weak = std::weak_ptr<DockPresence*>(self_)] {
    const auto self = weak.lock();
    if (!self) return;
    (*self)->pending_ = false;
    (*self)->reconcile();
  });
}

void DockPresence::reconcile() {
  if (windows_.applicationHidden()) return;
  ActivationPolicy wanted = ActivationPolicy::accessory;
  for (const DockWindow& window : windows_.windows()) {
    if (!isCandidate(window) || backgroundWindows_.contains(window.id)) continue;
    if (window.visible || window.minimized) {
      wanted = ActivationPolicy::regular;
      break;
    }
  }
  if (policy_.get() != wanted) policy_.set(wanted);
}

}  // namespace talvex
