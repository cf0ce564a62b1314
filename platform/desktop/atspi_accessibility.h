#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/accessibility.h"

namespace platform::desktop {

// Other applications' trees over AT-SPI; the frontmost application over
// EWMH in an X11 session, and from the accessibility bus's own focus events
// in a Wayland session (see AtspiFocusTracker). AT-SPI's vocabulary is mapped onto the roles the insertion logic
// expects: an editable entry or single-line text is "AXTextField", editable
// multi-line text "AXTextArea", an editable combo box "AXComboBox", a
// password field "AXTextField" with the subrole "AXSecureTextField"; every
// other element keeps its AT-SPI role name. Method calls time out after about
// half a second, so a hung application cannot freeze the caller.
class AtspiAccessibility final : public AccessibilityBackend {
 public:
  // `displayName` as for XOpenDisplay; none means $DISPLAY.
  explicit AtspiAccessibility(std::optional<std::string> displayName = std::nullopt);
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  // Trusted means: the accessibility bus switched on (org.a11y.Status
  // IsEnabled, which its launcher answers), and in an X11 session the XTest
  // extension, which delivers the paste keystroke. A Wayland session's
  // keystrokes take other ways, or none. Makes no AT-SPI call.
  bool trusted() override;
  // Switches the accessibility bus on (applications started later expose
  // their trees; running ones may need a restart) and opens the desktop's
  // accessibility settings when they are installed.
  void requestTrust() override;

  // X11: the window named by the root window's _NET_ACTIVE_WINDOW and its
  // _NET_WM_PID; named by its AT-SPI application, else its WM_CLASS.
  // Wayland: the focus tracker's process, named by its AT-SPI application.
  std::optional<FrontmostApplication> frontmostApplication() override;
  // The same process alone, without asking any application.
  std::optional<pid_t> frontmostProcess() override;
  AXElement applicationElement(pid_t pid) override;
  // X11: AT-SPI has none, attributeUnsupported. Wayland: the element the
  // focus tracker names, found in its application's tree.
  AXResult<AXElement> systemWideFocusedElement() override;

  AXResult<std::string> role(const AXElement& element) override;
  AXResult<std::string> subrole(const AXElement& element) override;
  AXResult<pid_t> processIdentifier(const AXElement& element) override;
  // The first descendant in the FOCUSED state.
  AXResult<AXElement> focusedElement(const AXElement& element) override;
  // The first selection of the Text interface, else the caret.
  AXResult<AXTextRange> selectedTextRange(const AXElement& element) override;
  // Through the Text interface.
  AXResult<std::string> stringForRange(const AXElement& element, AXTextRange range) override;
  // Not a thing on AT-SPI: answers attributeUnsupported.
  std::int32_t setManualAccessibility(const AXElement& application) override;
  // Same bus name and object path.
  bool equal(const AXElement& a, const AXElement& b) override;
  // The bus name and the object path.
  AXElementID identify(const AXElement& element) override;
  // Through the EditableText interface: the selection deleted, the text
  // inserted at its start, the caret set after it.
  std::int32_t insertText(const AXElement& element, const AXTextRange& selection, const std::string& text) override;
  // The AT-SPI connections move to a main context of this object's own,
  // iterated by dispatchPending: the library is not thread-safe, and its
  // signal handlers would otherwise run on the main thread's loop while
  // another thread searches a tree. In a Wayland session the focus tracker
  // starts listening too, so it knows the focus before the first dictation.
  // From then on every AT-SPI call of the process, an element's release
  // included, belongs on this thread until this object goes
  // (callsOnOtherThreads counts any other).
  void handleEventsOnThisThread() override;
  void dispatchPending() override;

  // The element `id` names in the tree of the application of process `pid`,
  // or none (for checks and tests).
  AXElement element(pid_t pid, const AXElementID& id);
  // The text of an element's Text interface (for checks and tests).
  std::optional<std::string> text(const AXElement& element);
  // How many of this process's AT-SPI calls, elements' releases included,
  // were made on a thread other than the one that makes them (that of
  // handleEventsOnThisThread while its backend lives, else the first
  // caller's): the library is not thread-safe, so any is a fault (for checks
  // and tests).
  static int callsOnOtherThreads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
