#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Another application's user interface as the text insertion sees it: the
// vocabulary of roles ("AXTextField", ...), status codes and attributes that
// the insertion logic speaks, answered by a backend (AT-SPI on Linux, a fake
// tree in tests). Together with a pasteboard and a key poster it is all that
// inserting text into the focused field of another application needs.
namespace platform::desktop {

// Status codes of accessibility calls.
namespace AXError {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t failure = -25200;
inline constexpr std::int32_t illegalArgument = -25201;
inline constexpr std::int32_t invalidUIElement = -25202;
inline constexpr std::int32_t cannotComplete = -25204;
inline constexpr std::int32_t attributeUnsupported = -25205;
inline constexpr std::int32_t notImplemented = -25208;
inline constexpr std::int32_t apiDisabled = -25211;
inline constexpr std::int32_t noValue = -25212;
}  // namespace AXError

// One element of another application's tree; backends derive their own.
// It belongs to the thread that makes the backend's calls: made, used and
// dropped there only.
class AXElementHandle {
 public:
  virtual ~AXElementHandle() = default;
};
using AXElement = std::shared_ptr<const AXElementHandle>;

// Which element an AXElement is, as a plain value that any thread may keep,
// copy, compare and drop. Two elements are equal (`equal`) when their
// identities are; an empty identity names none.
struct AXElementID {
  std::string application;  // the application's connection (AT-SPI: its bus name)
  std::string path;         // the element there (AT-SPI: its object path)
  bool empty() const { return application.empty() && path.empty(); }
  bool operator==(const AXElementID&) const = default;
};

// A text selection: its start and length in characters; a caret is a
// selection of length 0.
struct AXTextRange {
  long location = 0;
  long length = 0;
  bool operator==(const AXTextRange&) const = default;
};

// The answer of one attribute read: the status, and the value when the read
// succeeded and gave a value of the expected kind.
template <class T>
struct AXResult {
  std::int32_t status = AXError::success;
  std::optional<T> value;
};

struct FrontmostApplication {
  pid_t pid = 0;
  std::optional<std::string> localizedName;
};

// Synchronous. A backend answers within about half a second or with a
// failure, but a search through a large tree can take many such answers:
// callers that must stay responsive call it from a thread of their own, one
// thread for all calls but `trusted`, `requestTrust` and `frontmostProcess`,
// which any thread may make. Its elements stay on that thread too: what
// leaves it is their identity.
class AccessibilityBackend {
 public:
  virtual ~AccessibilityBackend() = default;

  // Whether this process may read other applications' trees and send them
  // keystrokes.
  virtual bool trusted() = 0;
  // Asks for that permission, as far as the platform lets an application.
  virtual void requestTrust() = 0;

  virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
  // Only the frontmost application's process: what a backend can tell
  // without asking the application itself, so a caller that must not wait
  // may ask.
  virtual std::optional<pid_t> frontmostProcess() {
    const auto front = frontmostApplication();
    return front ? std::optional<pid_t>(front->pid) : std::nullopt;
  }
  // The element of the application with that process; a backend that cannot
  // find it answers an element whose reads fail.
  virtual AXElement applicationElement(pid_t pid) = 0;
  // The element that has keyboard focus system-wide, when the platform knows.
  virtual AXResult<AXElement> systemWideFocusedElement() = 0;

  // "AXRole" and "AXSubrole": the value is absent when it is not text.
  virtual AXResult<std::string> role(const AXElement& element) = 0;
  virtual AXResult<std::string> subrole(const AXElement& element) = 0;
  virtual AXResult<pid_t> processIdentifier(const AXElement& element) = 0;
  // "AXFocusedUIElement": absent when the value is not an element.
  virtual AXResult<AXElement> focusedElement(const AXElement& element) = 0;
  // "AXSelectedTextRange".
  virtual AXResult<AXTextRange> selectedTextRange(const AXElement& element) = 0;
  // "AXStringForRange": the characters of `range` (offsets as the selection
  // counts them) of the element's text, in UTF-8.
  virtual AXResult<std::string> stringForRange(const AXElement& element, AXTextRange range) = 0;
  // Sets "AXManualAccessibility" to true on an application element; the
  // status of the write.
  virtual std::int32_t setManualAccessibility(const AXElement& application) = 0;
  // The platform's equality of elements.
  virtual bool equal(const AXElement& a, const AXElement& b) = 0;
  // Which element it is; empty for none.
  virtual AXElementID identify(const AXElement& element) = 0;
  // Replaces `selection` of an editable text element with `text` through
  // the accessibility interface itself, without a keystroke or the
  // pasteboard, and puts the caret after it; the status of the write
  // (notImplemented for an element that takes no such insertion).
  virtual std::int32_t insertText(const AXElement& /*element*/, const AXTextRange& /*selection*/,
                                  const std::string& /*text*/) {
    return AXError::notImplemented;
  }

  // For a backend used from a thread of its own: from now on the
  // accessibility bus's own traffic is handled on the calling thread (when
  // it calls `dispatchPending`), never on the main thread's event loop.
  virtual void handleEventsOnThisThread() {}
  // Handles the traffic waiting for the thread above; call it now and then
  // from that thread.
  virtual void dispatchPending() {}
};

// The general pasteboard, as plain text.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  // False when the text could not be put there.
  virtual bool setString(const std::string& text) = 0;
};

// Synthetic keystrokes: a virtual key code of the ANSI layout with modifier
// flags (command 0x100000).
// Where a keystroke stands for a caller that must not wait for the user.
enum class KeystrokeReadiness {
  ready,        // it can be posted now
  unavailable,  // it cannot be made
  askingUser,   // the desktop is asking the user whether this application may type
  refused,      // the desktop, or its user, said no
  unanswered,   // the question has been open longer than the poster waits for it
};

class KeyPoster {
 public:
  static constexpr std::uint64_t commandFlag = 0x100000;

  virtual ~KeyPoster() = default;
  // Makes the keystroke ready to post; false when it cannot be made. May
  // wait for the user where the desktop asks first.
  virtual bool prepareKeystroke(std::uint32_t keyCode) = 0;
  // The same without waiting for the user: askingUser while the desktop
  // asks, and the answer follows through whenAnswered. A poster whose
  // desktop never asks answers what prepareKeystroke does.
  virtual KeystrokeReadiness prepareKeystrokeUnlessAsking(std::uint32_t keyCode) {
    return prepareKeystroke(keyCode) ? KeystrokeReadiness::ready : KeystrokeReadiness::unavailable;
  }
  // `answered` gets, once and from any thread, the answer to the question
  // open now (ready, refused or unanswered), or at once where none is open
  // what the poster would answer now, never asking anew.
  virtual void whenAnswered(std::uint32_t keyCode, std::function<void(KeystrokeReadiness)> answered) {
    answered(prepareKeystrokeUnlessAsking(keyCode));
  }
  // Posts the key going down and up with `flags` held, for process `pid`.
  virtual void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) = 0;
};

}  // namespace platform::desktop
