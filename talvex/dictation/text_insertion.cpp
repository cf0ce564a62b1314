#include "talvex/dictation/text_insertion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/bundle.h"

namespace talvex {

namespace desktop = platform::desktop;
using desktop::AXElement;
using desktop::AXError::attributeUnsupported;
using desktop::AXError::noValue;
using desktop::AXError::success;

namespace {

constexpr std::string_view kEditorRoles[] = {"AXTextField", "AXTextArea", "AXComboBox"};
constexpr std::string_view kSecureSubrole = "AXSecureTextField";
constexpr int kMaximumWalk = 8;
constexpr int kCaptureRetries = 3;
constexpr auto kCaptureRetryPause = std::chrono::milliseconds(80);
constexpr std::uint32_t kVKeyCode = 9;

std::string withStatus(std::string_view message, std::int32_t status) {
  return std::string(message) + std::to_string(status);
}

bool frontmostIs(InsertionContext& context, pid_t pid) { return context.accessibility.frontmostProcess() == pid; }

bool oneOf(char32_t scalar, std::u32string_view set) { return set.find(scalar) != std::u32string_view::npos; }

// Marks after which the next word follows without a space.
constexpr std::u32string_view kOpening = U"([{<\u00AB\u2039\u201C\u2018\u201E\u201A\u00BF\u00A1\u300C\u300E\uFF08\uFF3B\uFF5B\u3008\u300A\u3010";
// Quotes that open or close: opening where they start the text or follow
// white space or an opening mark.
constexpr std::u32string_view kEitherQuote = U"\"'`";
// Marks that close what came before, so no space goes before them.
constexpr std::u32string_view kClosing = U".,;:!?)]}>%\u2026\u00BB\u203A\u201D\u2019\u300D\u300F\uFF09\uFF3D\uFF5D\u3009\u300B\u3011\u3001\u3002\uFF0C\uFF0E\uFF01\uFF1F";

}  // namespace

InsertionWay insertionWayFor(desktop::KeystrokeWay keystrokes, bool fieldTakesText) {
  if (keystrokes == desktop::KeystrokeWay::xtest) return InsertionWay::paste;
  if (fieldTakesText) return InsertionWay::accessible;
  return keystrokes == desktop::KeystrokeWay::none ? InsertionWay::copyOnly : InsertionWay::paste;
}

bool pastesIntoTheFocusedWindow(desktop::KeystrokeWay keystrokes) {
  return keystrokes == desktop::KeystrokeWay::virtualKeyboard || keystrokes == desktop::KeystrokeWay::remoteDesktop;
}

namespace {

bool isApostrophe(char32_t scalar) { return scalar == U'\'' || scalar == U'\u2019' || scalar == U'\u02BC'; }

// Words that give up their last vowel to the word after them, joined to it
// by an apostrophe: French and Catalan "l'", "d'", "qu'", "jusqu'", Italian
// "dell'", "un'", "quest'", "senz'", and English "o'". The word decides, not
// its length or its ending: "'B'" and "'will'" are quoted words, and "the
// dogs'" a possessive, all followed by a space.
constexpr std::string_view kElidingWords[] = {
    "c", "d", "j", "l", "m", "n", "o", "s", "t", "v",
    "qu", "jusqu", "lorsqu", "puisqu", "quoiqu", "quelqu", "presqu",
    "all", "dall", "dell", "nell", "sull", "coll", "quell", "bell", "un", "nessun", "quest", "sant", "senz",
    "anch", "com", "dov", "cos", "quand", "tutt", "mezz",
};
// Longer than the longest of them by the apostrophe and the character
// before the word, which tells a word of its own from the tail of another.
constexpr long kElisionReach = [] {
  std::size_t longest = 0;
  for (const std::string_view word : kElidingWords) longest = std::max(longest, word.size());
  return static_cast<long>(longest) + 2;
}();

// An apostrophe at the end of `left` that joins the word before it to the
// next one. A word opened by a quote or an apostrophe is quoted ("rock 'n'
// roll", "the letter 'l'"), not elided.
bool endsInElision(std::u32string_view left) {
  if (left.size() < 2 || !isApostrophe(left.back())) return false;
  std::size_t start = left.size() - 1;
  while (start > 0 && kestrelvox::isAlphabetic(left[start - 1])) --start;
  if (start == left.size() - 1) return false;
  if (start > 0) {
    const char32_t previous = left[start - 1];
    if (isApostrophe(previous) || oneOf(previous, kEitherQuote) || previous == U'\u2018' || previous == U'\u201A') {
      return false;
    }
  }
  const std::string word =
      kestrelvox::lowercased(kestrelvox::utf8FromScalars(left.substr(start, left.size() - 1 - start)));
  return std::find(std::begin(kElidingWords), std::end(kElidingWords), word) != std::end(kElidingWords);
}

// `left` meets the gap in a way that wants no space after it: white space,
// an opening mark, a quote that opens or an apostrophe that elides.
bool leftTakesNoSpace(std::u32string_view left) {
  const char32_t last = left.back();
  if (kestrelvox::isUnicodeWhitespace(last) || oneOf(last, kOpening)) return true;
  if (oneOf(last, kEitherQuote)) {
    const bool opens = left.size() < 2 || kestrelvox::isUnicodeWhitespace(left[left.size() - 2]) ||
                       oneOf(left[left.size() - 2], kOpening);
    if (opens) return true;
  }
  return endsInElision(left);
}

// `right` meets the gap in a way that wants no space before it: white
// space, closing punctuation, or a quote that closes (nothing, white space
// or closing punctuation after it).
bool rightTakesNoSpace(std::u32string_view right) {
  const char32_t first = right.front();
  if (kestrelvox::isUnicodeWhitespace(first) || oneOf(first, kClosing)) return true;
  if (oneOf(first, kEitherQuote)) {
    return right.size() < 2 || kestrelvox::isUnicodeWhitespace(right[1]) || oneOf(right[1], kClosing);
  }
  return false;
}

}  // namespace

std::string spacedBetween(const std::optional<std::string>& before, const std::string& text,
                          const std::optional<std::string>& after) {
  if (text.empty()) return text;
  const std::u32string scalars = kestrelvox::unicodeScalars(text);
  if (scalars.empty()) return text;
  std::string spaced = text;
  if (before && !before->empty()) {
    const std::u32string end = kestrelvox::unicodeScalars(*before);
    if (!end.empty() && !leftTakesNoSpace(end) && !rightTakesNoSpace(scalars)) spaced.insert(0, 1, ' ');
  }
  if (after && !after->empty()) {
    const std::u32string start = kestrelvox::unicodeScalars(*after);
    if (!start.empty() && !leftTakesNoSpace(scalars) && !rightTakesNoSpace(start)) spaced.push_back(' ');
  }
  return spaced;
}

InsertionContext::Log InsertionContext::systemLog() {
  std::string subsystem = "talvex";
  try {
    if (const auto& identifier = platform::sys::Bundle::main().identifier()) subsystem = *identifier;
  } catch (const std::exception&) {
    // An unreadable bundle override leaves the default subsystem.
  }
  auto logger = std::make_shared<kestrelvox::AppLogger>(subsystem, "TextInsertion");
  return [logger](std::string_view message) { logger->notice(message); };
}

void InsertionContext::runAccessibility(std::function<void()> task) const {
  if (background) {
    background(std::move(task));
  } else {
    task();
  }
}

namespace FocusedEditorResolver {

Kind examine(InsertionContext& context, const AXElement& element) {
  const auto role = context.accessibility.role(element);
  if (role.status != success || !role.value) {
    context.log(withStatus("capture: role unavailable error=", role.status));
    return Kind::rejected;
  }
  const auto subrole = context.accessibility.subrole(element);
  if (subrole.status == success && subrole.value == kSecureSubrole) {
    context.log("capture: secure field rejected");
    return Kind::rejected;
  }
  bool editorRole = false;
  for (const std::string_view editor : kEditorRoles) editorRole = editorRole || *role.value == editor;
  if (!editorRole) {
    context.log("capture: non-editor role; following focused element");
    return Kind::container;
  }
  if (subrole.status == success || subrole.status == noValue || subrole.status == attributeUnsupported) {
    context.log("capture: editor role=" + *role.value);
    return Kind::editor;
  }
  context.log(withStatus("capture: subrole unavailable error=", subrole.status));
  return Kind::rejected;
}

}  // namespace FocusedEditorResolver

AXElement InsertionTarget::focusedElement(InsertionContext& context, const AXElement& element) {
  auto focused = context.accessibility.focusedElement(element);
  if (focused.status != success || !focused.value || !*focused.value) {
    context.log(withStatus("capture: focused element unavailable error=", focused.status));
    return nullptr;
  }
  return *focused.value;
}

AXElement InsertionTarget::resolve(InsertionContext& context, const AXElement& start, pid_t pid) {
  std::vector<AXElement> visited;
  int steps = 0;
  AXElement element = start;
  for (;;) {
    const auto owner = context.accessibility.processIdentifier(element);
    if (owner.status != success || !owner.value || *owner.value != pid) {
      context.log(withStatus("capture: focus process mismatch error=", owner.status));
      return nullptr;
    }
    for (const AXElement& seen : visited) {
      if (context.accessibility.equal(seen, element)) return nullptr;
    }
    visited.push_back(element);
    switch (FocusedEditorResolver::examine(context, element)) {
      case FocusedEditorResolver::Kind::editor:
        return element;
      case FocusedEditorResolver::Kind::rejected:
        return nullptr;
      case FocusedEditorResolver::Kind::container:
        break;
    }
    AXElement next = focusedElement(context, element);
    if (!next) return nullptr;
    if (++steps >= kMaximumWalk) return nullptr;
    element = std::move(next);
  }
}

namespace {

// A capture's target with the editor's element itself, which stays on the
// thread of the accessibility calls.
struct CapturedEditor {
  AXElement element;
  InsertionTarget target;
};

std::optional<CapturedEditor> captureEditor(InsertionContext& context) {
  desktop::AccessibilityBackend& accessibility = context.accessibility;
  if (!accessibility.trusted()) {
    context.log("capture: accessibility unavailable");
    return std::nullopt;
  }
  const auto front = accessibility.frontmostApplication();
  if (!front || front->pid == context.ownPID) {
    context.log("capture: external foreground app unavailable");
    return std::nullopt;
  }
  const AXElement application = accessibility.applicationElement(front->pid);
  AXElement editor = InsertionTarget::resolve(context, application, front->pid);
  if (!editor) {
    const std::int32_t status = accessibility.setManualAccessibility(application);
    context.log(withStatus("capture: manual accessibility result=", status));
    editor = InsertionTarget::resolve(context, application, front->pid);
  }
  if (!editor) {
    auto systemWide = accessibility.systemWideFocusedElement();
    if (systemWide.status != success || !systemWide.value || !*systemWide.value) {
      context.log(withStatus("capture: focused element unavailable error=", systemWide.status));
    } else {
      editor = InsertionTarget::resolve(context, *systemWide.value, front->pid);
    }
  }
  // An editor without an identity could never be checked again, and would
  // pass for a window that accessibility does not see.
  desktop::AXElementID identity = editor ? accessibility.identify(editor) : desktop::AXElementID{};
  if (!editor || identity.empty() || !frontmostIs(context, front->pid)) {
    context.log("capture: no verified focused editor");
    return std::nullopt;
  }
  InsertionTarget target{.pid = front->pid, .field = std::move(identity), .selection = std::nullopt, .appName = "app"};
  const auto selection = accessibility.selectedTextRange(editor);
  if (selection.status != success) {
    context.log(withStatus("capture: selection unavailable error=", selection.status));
  } else {
    target.selection = selection.value;
  }
  if (front->localizedName && !front->localizedName->empty()) target.appName = *front->localizedName;
  return CapturedEditor{std::move(editor), std::move(target)};
}

}  // namespace

std::optional<InsertionTarget> InsertionTarget::capture(InsertionContext& context) {
  auto captured = captureEditor(context);
  if (!captured) return std::nullopt;
  return std::move(captured->target);
}

std::optional<InsertionTarget> InsertionTarget::unseenFocus(InsertionContext& context) {
  if (!pastesIntoTheFocusedWindow(context.keystrokes)) return std::nullopt;
  // Off, the bus would know no application at all, password fields
  // included.
  if (!context.accessibility.trusted()) return std::nullopt;
  if (context.accessibility.frontmostProcess()) return std::nullopt;
  context.log("capture: the focused window is unknown to accessibility; its text goes in by a paste");
  return InsertionTarget{.pid = 0, .field = {}, .selection = std::nullopt, .appName = kFocusedWindowName};
}

namespace {

// One start-of-dictation capture: its attempts, the wait between them and
// the stop request that ends the wait. The attempts run through the
// context's background runner, one at a time; the result is handed to the
// main executor.
struct InitialCapture : std::enable_shared_from_this<InitialCapture> {
  InsertionContext& context;
  pid_t expected;
  std::stop_token stop;
  std::function<void(std::optional<InsertionTarget>)> completion;
  int attempts = 0;
  std::atomic<bool> done{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;

  InitialCapture(InsertionContext& context, pid_t expected, std::stop_token stop,
                 std::function<void(std::optional<InsertionTarget>)> completion)
      : context(context), expected(expected), stop(std::move(stop)), completion(std::move(completion)) {}

  // Any thread.
  void finish(std::optional<InsertionTarget> result) {
    if (done.exchange(true)) return;
    context.executor.post([self = shared_from_this(), result = std::move(result)]() mutable {
      self->onStop.reset();
      if (self->completion) self->completion(std::move(result));
      self->completion = nullptr;
    });
  }

  bool abandoned() { return stop.stop_requested() || !frontmostIs(context, expected); }

  void start() {
    context.runAccessibility([self = shared_from_this()] { self->attempt(); });
  }

  void attempt() {
    if (done) return;
    if (attempts == 0 && !context.accessibility.trusted()) return finish(std::nullopt);
    if (abandoned()) return finish(std::nullopt);
    auto target = InsertionTarget::capture(context);
    if (target) {
      if (abandoned()) return finish(std::nullopt);
      return finish(std::move(target));
    }
    if (attempts == kCaptureRetries) return finish(std::nullopt);
    ++attempts;
    if (abandoned()) return finish(std::nullopt);
    context.executor.postAfter(kCaptureRetryPause, [self = shared_from_this()] {
      if (!self->done) self->start();
    });
  }
};

}  // namespace

void InsertionTarget::captureInitially(InsertionContext& context, std::optional<pid_t> expectedPID,
                                       std::stop_token stop,
                                       std::function<void(std::optional<InsertionTarget>)> completion) {
  if (!expectedPID || *expectedPID == context.ownPID) {
    context.executor.post([completion = std::move(completion)] {
      if (completion) completion(std::nullopt);
    });
    return;
  }
  auto capture = std::make_shared<InitialCapture>(context, *expectedPID, stop, std::move(completion));
  // A stop ends the wait between attempts at once.
  std::weak_ptr<InitialCapture> weak = capture;
  capture->onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([weak, &executor = context.executor] {
        executor.post([weak] {
          if (auto self = weak.lock()) self->finish(std::nullopt);
        });
      }));
  capture->start();
}

bool InsertionTarget::stillFocused(InsertionContext& context) const { return focusedField(context) != nullptr; }

AXElement InsertionTarget::focusedField(InsertionContext& context) const {
  auto fresh = captureEditor(context);
  if (!fresh || fresh->target.pid != pid) {
    context.log("validation: target unavailable or process changed");
    return nullptr;
  }
  if (fresh->target.field != field) {
    context.log("validation: focused field changed");
    return nullptr;
  }
  if (fresh->target.selection != selection) {
    context.log("validation: selection changed");
    return nullptr;
  }
  return std::move(fresh->element);
}

std::optional<std::string> InsertionTarget::textBeforeSelection(InsertionContext& context,
                                                                const AXElement& element) const {
  if (!selection) return std::nullopt;
  if (selection->location <= 0) return std::string();
  const long from = std::max(0L, selection->location - kElisionReach);
  const auto before = context.accessibility.stringForRange(element, {from, selection->location - from});
  if (before.status != success || !before.value) {
    context.log(withStatus("delivery: text before the caret unavailable error=", before.status));
    return std::nullopt;
  }
  return before.value;
}

std::optional<std::string> InsertionTarget::textAfterSelection(InsertionContext& context,
                                                               const AXElement& element) const {
  if (!selection || selection->location < 0 || selection->length < 0) return std::nullopt;
  const long end = selection->location + selection->length;
  // A range past the end of the text comes back empty from some fields
  // rather than cut short: one character is asked for again.
  std::optional<std::string> after;
  for (const long characters : {2L, 1L}) {
    const auto read = context.accessibility.stringForRange(element, {end, characters});
    if (read.status != success || !read.value) {
      context.log(withStatus("delivery: text after the caret unavailable error=", read.status));
      return std::nullopt;
    }
    after = read.value;
    if (!after->empty()) break;
  }
  return after;
}

namespace {

// The last paste standing in for the text before the caret that cannot be
// read (a field without a readable text, a window that accessibility does
// not see): only where it went to this very place and nothing says the
// caret left it since. That is the same process and field, or again a
// window that accessibility does not see, which has the focus as the
// dictation starts; and the caret the dictation captured is exactly where
// that paste left it, or, as then, unknown. The last paste is forgotten
// when any other delivery follows it, so a dictation in between, elsewhere
// or in the same field, never leaves it behind. What nothing here can see,
// the user typing in that field or moving between two windows that
// accessibility does not see, costs one space at most. The fields are
// compared by their identities, as the focus checks compare them.
std::optional<std::string> pastedHere(const InsertionTarget& target,
                                      const std::optional<InsertionContext::Paste>& lastPaste) {
  if (!lastPaste || lastPaste->pid != target.pid || lastPaste->field != target.field) return std::nullopt;
  if (lastPaste->caret != target.selection) return std::nullopt;
  return lastPaste->text;
}

desktop::KeystrokeReadiness readinessNow(InsertionContext& context) {
  if (insertionWayFor(context.keystrokes, false) != InsertionWay::paste) return desktop::KeystrokeReadiness::unavailable;
  return context.keys.prepareKeystrokeUnlessAsking(kVKeyCode);
}

// What the field's checks and the accessible insertion left to do: plain
// values, so that the field's element stays on the thread that found it.
struct FieldWork {
  // False when the field lost the focus or its selection: nothing goes.
  bool focused = true;
  bool inserted = false;
  // The text spaced for the field, to paste when it was not inserted.
  std::string spaced;
};

// On the thread of the accessibility calls, for both ways of inserting. A
// window that accessibility does not see cannot be checked: its text is
// spaced from the last paste alone, and pasted.
FieldWork workInField(InsertionContext& context, const InsertionTarget& target, const std::string& text,
                      const std::optional<InsertionContext::Paste>& lastPaste) {
  FieldWork work;
  if (target.field.empty()) {
    work.spaced = target.spacedInField(context, nullptr, text, lastPaste);
    return work;
  }
  const AXElement element = target.stillFocused(context) ? target.focusedField(context) : nullptr;
  work.focused = element != nullptr;
  if (!work.focused) return work;
  work.spaced = target.spacedInField(context, element, text, lastPaste);
  work.inserted = target.insertAccessibly(context, element, work.spaced);
  return work;
}

}  // namespace

std::string InsertionTarget::spacedInField(InsertionContext& context, const AXElement& element,
                                           const std::string& text,
                                           const std::optional<InsertionContext::Paste>& lastPaste) const {
  std::optional<std::string> before = element ? textBeforeSelection(context, element) : std::nullopt;
  if (!before) before = pastedHere(*this, lastPaste);
  return spacedBetween(before, text, element ? textAfterSelection(context, element) : std::nullopt);
}

InsertionResult InsertionTarget::insert(InsertionContext& context, const std::string& text) const {
  const FieldWork work = workInField(context, *this, text, context.lastPaste);
  if (!work.focused || work.inserted) {
    context.lastPaste.reset();
    return work.inserted ? InsertionResult::inserted : InsertionResult::notDelivered;
  }
  return paste(context, work.spaced);
}

void InsertionTarget::insert(InsertionContext& context, const std::string& text,
                             std::function<void(InsertionResult)> completion) const {
  // The last paste belongs to the main thread: the checks get a copy.
  context.runAccessibility([&context, target = *this, text, lastPaste = context.lastPaste,
                            completion = std::move(completion)]() mutable {
    FieldWork work = workInField(context, target, text, lastPaste);
    // Here, never on the main thread, which only takes the answer: making
    // the keystroke ready may take the portal's answer, though never the
    // user's.
    const desktop::KeystrokeReadiness readiness =
        work.focused && !work.inserted ? readinessNow(context) : desktop::KeystrokeReadiness::unavailable;
    context.executor.post([&context, target = std::move(target), work = std::move(work),
                           completion = std::move(completion), readiness] {
      if (!work.focused || work.inserted) {
        context.lastPaste.reset();
        return completion(work.inserted ? InsertionResult::inserted : InsertionResult::notDelivered);
      }
      completion(target.paste(context, work.spaced, readiness));
    });
  });
}

bool InsertionTarget::insertAccessibly(InsertionContext& context, const AXElement& element,
                                       const std::string& text) const {
  if (insertionWayFor(context.keystrokes, true) != InsertionWay::accessible) return false;
  if (!selection) {
    context.log("delivery: accessible insertion without a known selection");
    return false;
  }
  const std::int32_t status = context.accessibility.insertText(element, *selection, text);
  if (status != success) {
    context.log(withStatus("delivery: accessible insertion unavailable error=", status));
    return false;
  }
  context.log("delivery: inserted through accessibility");
  return true;
}

bool InsertionTarget::keystrokeReady(InsertionContext& context) const {
  return insertionWayFor(context.keystrokes, false) == InsertionWay::paste && context.keys.prepareKeystroke(kVKeyCode);
}

InsertionResult InsertionTarget::paste(InsertionContext& context, const std::string& text) const {
  return paste(context, text,
               keystrokeReady(context) ? desktop::KeystrokeReadiness::ready : desktop::KeystrokeReadiness::unavailable);
}

InsertionResult InsertionTarget::paste(InsertionContext& context, const std::string& text,
                                       desktop::KeystrokeReadiness readiness) const {
  context.lastPaste.reset();
  if (insertionWayFor(context.keystrokes, false) == InsertionWay::copyOnly) {
    context.log("delivery: no keystroke in this session");
    return InsertionResult::notDelivered;
  }
  switch (readiness) {
    case desktop::KeystrokeReadiness::ready:
      break;
    case desktop::KeystrokeReadiness::unavailable:
      return InsertionResult::notDelivered;
    case desktop::KeystrokeReadiness::askingUser:
      context.log("delivery: the desktop asks whether keystrokes may be sent");
      return InsertionResult::awaitingPermission;
    case desktop::KeystrokeReadiness::refused:
      context.log("delivery: the desktop refused keystrokes");
      return InsertionResult::typingRefused;
    case desktop::KeystrokeReadiness::unanswered:
      context.log("delivery: the desktop's question about keystrokes is unanswered");
      return InsertionResult::typingUnanswered;
  }
  context.pasteboard.clearContents();
  if (!context.pasteboard.setString(text)) {
    context.log("delivery: clipboard write failed");
    return InsertionResult::notDelivered;
  }
  context.keys.postKeystroke(pid, kVKeyCode, desktop::KeyPoster::commandFlag);
  context.log("delivery: process-targeted paste requested");
  std::optional<desktop::AXTextRange> caret;
  if (selection) {
    caret = desktop::AXTextRange{selection->location + static_cast<long>(kestrelvox::unicodeScalars(text).size()), 0};
  }
  context.lastPaste = InsertionContext::Paste{.pid = pid, .field = field, .caret = caret, .text = text};
  return InsertionResult::pasteRequested;
}

void whenTypingAnswered(InsertionContext& context, std::function<void(desktop::KeystrokeReadiness)> answered) {
  context.keys.whenAnswered(kVKeyCode, [&executor = context.executor, answered = std::move(answered)](
                                           desktop::KeystrokeReadiness answer) {
    executor.post([answered, answer] { answered(answer); });
  });
}

namespace DictationPermissions {

void requestAccessibility(desktop::AccessibilityBackend& accessibility) { accessibility.requestTrust(); }

}  // namespace DictationPermissions
}  // namespace talvex
