#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/desktop_session.h"
#include "talvex/core/main_executor.h"

// Remembering the editable field that has focus in the frontmost other
// application when a dictation starts, and putting the text into exactly
// that field, with exactly the same selection, when it is ready.
namespace talvex {

// What the insertion works with: the accessibility backend, the pasteboard,
// the key poster, the main executor (whose clock paces the retries) and the
// diagnostics log. The pasteboard and the keystroke are used on the main
// thread; the accessibility calls of a capture or a check, and making the
// keystroke ready, run through `background` when one is given, and the
// accessibility elements they find never leave that thread: the main thread
// gets plain values (InsertionTarget) only.
struct InsertionContext {
  using Log = std::function<void(std::string_view)>;
  using Runner = std::function<void(std::function<void()>)>;

  platform::desktop::AccessibilityBackend& accessibility;
  platform::desktop::Pasteboard& pasteboard;
  platform::desktop::KeyPoster& keys;
  MainExecutor& executor;
  // Diagnostics, never shown to the user; called from whichever thread runs
  // the accessibility calls.
  Log log = systemLog();
  pid_t ownPID = getpid();
  // Runs the accessibility calls of the asynchronous operations below on one
  // thread of its own, in the order given, so that a search through a large
  // tree never stalls the main thread; empty: on the main thread.
  Runner background = nullptr;
  // How the session's keystrokes reach other applications; it decides the
  // way of each delivery (insertionWayFor).
  platform::desktop::KeystrokeWay keystrokes = platform::desktop::KeystrokeWay::xtest;

  // A paste and where it went: the process, the field's identity (empty for
  // a window that accessibility does not see), where it left the caret (when
  // the selection was known) and the text as pasted. Plain values only, so
  // that the checks on the accessibility thread may take a copy.
  struct Paste {
    pid_t pid = 0;
    platform::desktop::AXElementID field{};
    std::optional<platform::desktop::AXTextRange> caret{};
    std::string text{};
  };
  // The last delivery, when it was a paste; main thread only.
  std::optional<Paste> lastPaste{};

  // Runs `task` through `background`, or at once without one.
  void runAccessibility(std::function<void()> task) const;

  // The system log, category "TextInsertion" under the bundle identifier.
  static Log systemLog();
};

enum class InsertionResult {
  inserted,
  pasteRequested,
  notDelivered,
  // Nothing was posted because the desktop asks its user whether this
  // application may type (whenTypingAnswered tells the answer), refused it,
  // or left that question unanswered.
  awaitingPermission,
  typingRefused,
  typingUnanswered,
};

// How the text reaches a captured field.
enum class InsertionWay { accessible, paste, copyOnly };

// An X11 session pastes: the field's own paste shortcut does all that its
// application expects of typed text. A Wayland session lets no application
// type into another by itself, so there a field that takes text through the
// accessibility interface gets it that way, any other the paste through the
// session's keystroke way, and without one the text stays on the clipboard.
InsertionWay insertionWayFor(platform::desktop::KeystrokeWay keystrokes, bool fieldTakesText);

// Whether the session's keystrokes go to whichever window has the focus, so
// that a paste reaches a window the accessibility bus knows nothing of: a
// Wayland compositor's virtual keyboard or the portal's remote desktop.
bool pastesIntoTheFocusedWindow(platform::desktop::KeystrokeWay keystrokes);

namespace FocusedEditorResolver {

// The verdict on one element: an editor to use, a container whose focused
// child is examined next, or rejected.
enum class Kind { editor, container, rejected };

Kind examine(InsertionContext& context, const platform::desktop::AXElement& element);

}  // namespace FocusedEditorResolver

// Dictated `text` as it goes in between `before`, the field's text before the
// caret (its last eight characters suffice; fewer mean the field starts
// there), and `after`, the field's text after the caret or selection (its
// first two characters suffice; fewer mean the field ends there): a side
// that could not be read (absent) leaves that side of `text` as it is. On
// each side one space keeps the dictation apart from the field's words, so
// that it runs neither into the text before it nor into the text after it,
// unless that side is empty or one of the two meets it with white space, the
// left one ends in an opening bracket or quote or in a word that elides its
// vowel ("l'", "qu'", "dell'", "un'"), or the right one starts with closing
// punctuation or a closing quote.
std::string spacedBetween(const std::optional<std::string>& before, const std::string& text,
                          const std::optional<std::string>& after);

struct InsertionTarget {
  // The name a target without a field goes by.
  static constexpr const char* kFocusedWindowName = "the focused window";

  pid_t pid = 0;
  // Which element the field is: a plain value, so that the target may be
  // kept, copied and dropped on any thread, while the element itself stays
  // on the thread of the accessibility calls, where every check finds it
  // afresh. Empty for the window that has the focus in an application that
  // the accessibility bus does not know: its text goes in by the paste alone.
  platform::desktop::AXElementID field;
  std::optional<platform::desktop::AXTextRange> selection;  // none when it could not be read
  std::string appName;

  // The focused editor of the frontmost other application right now.
  static std::optional<InsertionTarget> capture(InsertionContext& context);
  // Where the session pastes into whichever window has the focus
  // (pastesIntoTheFocusedWindow), the accessibility bus is on and knows no
  // application with the focus: a target without a field, for that window.
  // A field that the bus does see but that is no editor (a password field,
  // say) is never such a target. Quick enough for the main thread.
  static std::optional<InsertionTarget> unseenFocus(InsertionContext& context);
  // Captures at the start of a dictation: retries capture a few times, 80 ms
  // apart on the executor's clock, while `expectedPID` stays frontmost, and
  // never answers a field of another process. The attempts run through the
  // context's `background` (the first one queued in this call);
  // `completion` gets the result once, on the main executor, at once when
  // `stop` is requested. Call on the main thread.
  static void captureInitially(InsertionContext& context, std::optional<pid_t> expectedPID, std::stop_token stop,
                               std::function<void(std::optional<InsertionTarget>)> completion);

  // Whether a fresh capture finds the same process, element and selection.
  bool stillFocused(InsertionContext& context) const;
  // The same check, answering the field's element that the fresh capture
  // found, or none: for the reads and the insertion that follow it on the
  // same thread.
  platform::desktop::AXElement focusedField(InsertionContext& context) const;
  // The last eight characters of the text of `element` (the field, as
  // focusedField found it) before the selection ("" at its start); absent
  // when the selection or the text cannot be read.
  std::optional<std::string> textBeforeSelection(InsertionContext& context,
                                                 const platform::desktop::AXElement& element) const;
  // The first two characters of its text after the selection ("" at its
  // end); absent when the selection or the text cannot be read.
  std::optional<std::string> textAfterSelection(InsertionContext& context,
                                                const platform::desktop::AXElement& element) const;
  // The text spaced from the text of `element` (the field, as focusedField
  // found it; none for a target without a field, whose text is never read)
  // on both sides of the selection (spacedBetween). Where the text before
  // the selection cannot be read, `lastPaste` stands in for it when it went
  // to this very place (see the definition).
  std::string spacedInField(InsertionContext& context, const platform::desktop::AXElement& element,
                            const std::string& text, const std::optional<InsertionContext::Paste>& lastPaste) const;
  // Where the session's way is the accessible one: the text put into
  // `element` (the field) in place of the captured selection through the
  // accessibility interface; false when the field does not take it so (or
  // the way is another), with no check of the field.
  bool insertAccessibly(InsertionContext& context, const platform::desktop::AXElement& element,
                        const std::string& text) const;
  // Whether the session's keystroke way can paste now: the key poster makes
  // the keystroke ready, which may wait for the user (a portal that asks
  // first). Never on the main thread.
  bool keystrokeReady(InsertionContext& context) const;
  // The text on the pasteboard and the paste keystroke to the process, with
  // no check of the field: the end of `insert`. Not delivered where the
  // session has no keystroke way. Makes the keystroke ready first.
  InsertionResult paste(InsertionContext& context, const std::string& text) const;
  // The same with `readiness` what the key poster answered beforehand, off
  // the main thread: never waits, so the main thread may call it. Nothing is
  // posted, nor put on the pasteboard, unless the keystroke is ready.
  InsertionResult paste(InsertionContext& context, const std::string& text,
                        platform::desktop::KeystrokeReadiness readiness) const;
  // After checking twice that the field still has focus with the same
  // selection, the text spaced from the field's text around it by
  // spacedInField: inserted accessibly where the session's way says so and the
  // field takes it, else put on the pasteboard and pasted into the field (the
  // text stays on the pasteboard). A target without a field gets the paste
  // alone, unchecked, and spaced only from a paste before it.
  InsertionResult insert(InsertionContext& context, const std::string& text) const;
  // The same with the checks, the accessible insertion and making the
  // keystroke ready run through the context's `background`: `completion`
  // gets the result on the main executor, where the pasteboard and the
  // keystroke are used. Making the keystroke ready never waits for the
  // user: where the desktop asks first, the result is awaitingPermission.
  // Call on the main thread.
  void insert(InsertionContext& context, const std::string& text,
              std::function<void(InsertionResult)> completion) const;

  // The walk from `start` down the chain of focused elements to an editor of
  // process `pid`; at most 8 elements are examined.
  static platform::desktop::AXElement resolve(InsertionContext& context, const platform::desktop::AXElement& start,
                                              pid_t pid);
  // An element's "AXFocusedUIElement", or none (logged).
  static platform::desktop::AXElement focusedElement(InsertionContext& context,
                                                     const platform::desktop::AXElement& element);
};

// After an insertion that answered awaitingPermission: `answered` gets the
// desktop's answer (ready, refused or unanswered) once, on the main
// executor. Call on the main thread.
void whenTypingAnswered(InsertionContext& context,
                        std::function<void(platform::desktop::KeystrokeReadiness)> answered);

namespace DictationPermissions {

// Asks for the accessibility permission and shows where it is given.
void requestAccessibility(platform::desktop::AccessibilityBackend& accessibility);

}  // namespace DictationPermissions
}  // namespace talvex
