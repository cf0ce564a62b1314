#include "talvex/dictation/text_insertion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/remote_desktop_key_poster.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/core/serial_worker.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/session_bus.h"
#include "test_support/desktop/stand_in_portal.h"

namespace talvex {
namespace {

namespace desktop = platform::desktop;
using desktop::AXElement;
using desktop::AXResult;
using desktop::AXTextRange;
namespace AXError = desktop::AXError;
using namespace std::chrono_literals;

constexpr pid_t kTarget = 4242;
constexpr pid_t kOther = 5151;

struct FakeElement {
  std::string name;
  pid_t pid = kTarget;
  std::optional<std::string> role;
  std::int32_t roleStatus = AXError::success;
  std::optional<std::string> subrole;
  std::int32_t subroleStatus = AXError::noValue;
  std::string focused;  // the name of its focused element, if any
  std::int32_t focusedStatus = AXError::noValue;
  std::optional<AXTextRange> selection;
  std::int32_t selectionStatus = AXError::noValue;
  std::optional<std::string> text;  // ASCII: offsets are bytes
  // Whether it takes text through the accessibility interface.
  bool takesText = false;
  // A range that reaches past the end of the text reads as empty rather
  // than cut short, as in a Qt text area.
  bool emptyPastTheEnd = false;
  // The backend cannot tell which element it is.
  bool anonymous = false;
};

// The threads on which a tree's elements were used or released.
class ElementThreads {
 public:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// One reference to an element, as a backend hands it out: a fresh one for
// every answer, like a library object's reference, whose release counts as
// a use.
struct FakeHandle final : desktop::AXElementHandle {
  FakeHandle(std::string name, std::shared_ptr<ElementThreads> threads)
      : name(std::move(name)), threads(std::move(threads)) {}
  ~FakeHandle() override { threads->note(); }
  std::string name;
  std::shared_ptr<ElementThreads> threads;
};

// An accessibility tree in memory. Elements are named; "app" is the
// application element of kTarget, "other-app" that of kOther.
class FakeAccessibility final : public desktop::AccessibilityBackend {
 public:
  const std::shared_ptr<ElementThreads> elementThreads = std::make_shared<ElementThreads>();
  bool isTrusted = true;
  std::optional<desktop::FrontmostApplication> front = desktop::FrontmostApplication{kTarget, "Editor"};
  // The tree the manual-accessibility write reveals: app's focused element.
  std::string focusAfterManualWrite;
  int systemWideReads = 0;
  int elementReads = 0;
  int trustRequests = 0;
  std::map<std::string, std::shared_ptr<FakeElement>> elements;

  FakeAccessibility() {
    add("app", "AXApplication");
    add("other-app", "AXApplication").pid = kOther;
  }

  FakeElement& add(const std::string& name, std::optional<std::string> role) {
    auto element = std::make_shared<FakeElement>();
    element->name = name;
    element->role = std::move(role);
    elements[name] = element;
    return *element;
  }
  FakeElement& operator[](const std::string& name) { return *elements.at(name); }
  // `from` focuses `to`.
  void focus(const std::string& from, const std::string& to) {
    (*this)[from].focused = to;
    (*this)[from].focusedStatus = AXError::success;
  }

  bool trusted() override { return isTrusted; }
  void requestTrust() override { ++trustRequests; }
  std::optional<desktop::FrontmostApplication> frontmostApplication() override { return front; }
  AXElement applicationElement(pid_t pid) override {
    ++elementReads;
    elementThreads->note();
    return handle(pid == kTarget ? "app" : "other-app");
  }
  AXResult<AXElement> systemWideFocusedElement() override {
    ++systemWideReads;
    return {AXError::attributeUnsupported, std::nullopt};
  }
  AXResult<std::string> role(const AXElement& element) override {
    const FakeElement& e = get(element);
    return {e.roleStatus, e.roleStatus == AXError::success ? e.role : std::nullopt};
  }
  AXResult<std::string> subrole(const AXElement& element) override {
    const FakeElement& e = get(element);
    return {e.subroleStatus, e.subroleStatus == AXError::success ? e.subrole : std::nullopt};
  }
  AXResult<pid_t> processIdentifier(const AXElement& element) override { return {AXError::success, get(element).pid}; }
  AXResult<AXElement> focusedElement(const AXElement& element) override {
    const FakeElement& e = get(element);
    if (e.focusedStatus != AXError::success) return {e.focusedStatus, std::nullopt};
    return {AXError::success, handle(elements.at(e.focused)->name)};
  }
  AXResult<AXTextRange> selectedTextRange(const AXElement& element) override {
    const FakeElement& e = get(element);
    return {e.selectionStatus, e.selectionStatus == AXError::success ? e.selection : std::nullopt};
  }
  AXResult<std::string> stringForRange(const AXElement& element, AXTextRange range) override {
    const FakeElement& e = get(element);
    if (!e.text) return {AXError::noValue, std::nullopt};
    const auto from = static_cast<std::size_t>(range.location), length = static_cast<std::size_t>(range.length);
    if (e.emptyPastTheEnd && from + length > e.text->size()) return {AXError::success, std::string()};
    return {AXError::success, e.text->substr(from, length)};
  }
  std::int32_t setManualAccessibility(const AXElement& application) override {
    if (!focusAfterManualWrite.empty()) focus(get(application).name, focusAfterManualWrite);
    return AXError::success;
  }
  bool equal(const AXElement& a, const AXElement& b) override { return get(a).name == get(b).name; }
  desktop::AXElementID identify(const AXElement& element) override {
    const FakeElement& e = get(element);
    return e.anonymous ? desktop::AXElementID{} : desktop::AXElementID{"fake", e.name};
  }
  std::int32_t insertText(const AXElement& element, const AXTextRange& range, const std::string& text) override {
    FakeElement& e = get(element);
    if (!e.takesText) return AXError::notImplemented;
    inserted.push_back({e.name, range, text});
    return AXError::success;
  }

  struct Inserted {
    std::string field;
    AXTextRange range;
    std::string text;
    bool operator==(const Inserted&) const = default;
  };
  std::vector<Inserted> inserted;

 private:
  AXElement handle(const std::string& name) const { return std::make_shared<FakeHandle>(name, elementThreads); }
  FakeElement& get(const AXElement& element) {
    ++elementReads;
    elementThreads->note();
    return *elements.at(dynamic_cast<const FakeHandle&>(*element).name);
  }
};

class FakePasteboard final : public desktop::Pasteboard {
 public:
  std::optional<std::string> contents = "earlier";
  bool failWrites = false;
  void clearContents() override { contents.reset(); }
  bool setString(const std::string& text) override {
    if (failWrites) return false;
    contents = text;
    return true;
  }
};

class FakeKeyPoster final : public desktop::KeyPoster {
 public:
  bool canPrepare = true;
  struct Posted {
    pid_t pid;
    std::uint32_t keyCode;
    std::uint64_t flags;
    bool operator==(const Posted&) const = default;
  };
  std::vector<Posted> posted;
  bool prepareKeystroke(std::uint32_t) override { return canPrepare; }
  void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) override {
    posted.push_back({pid, keyCode, flags});
  }
};

struct Harness {
  FakeAccessibility accessibility;
  FakePasteboard pasteboard;
  FakeKeyPoster keys;
  ManualMainExecutor executor;
  std::vector<std::string> log;
  InsertionContext context{accessibility, pasteboard, keys, executor,
                           [this](std::string_view line) { log.emplace_back(line); }};

  std::string capturedName() {
    const auto target = InsertionTarget::capture(context);
    return target ? target->field.path : "(none)";
  }

  // `target` inserts `text` from the main thread, or (`background`) through
  // the call whose checks run in the background, its result taken once the
  // executor has run what it posted.
  std::optional<InsertionResult> insert(const InsertionTarget& target, const std::string& text, bool background) {
    if (!background) return target.insert(context, text);
    std::optional<InsertionResult> result;
    target.insert(context, text, [&](InsertionResult got) { result = got; });
    executor.runUntilIdle();
    return result;
  }
};

constexpr const char* kNonEditor = "capture: non-editor role; following focused element";

// What the capture ends with when neither walk finds an editor.
std::vector<std::string> withFallback(std::vector<std::string> walk) {
  std::vector<std::string> lines = walk;
  lines.push_back("capture: manual accessibility result=0");
  lines.insert(lines.end(), walk.begin(), walk.end());
  lines.push_back("capture: focused element unavailable error=-25205");
  lines.push_back("capture: no verified focused editor");
  return lines;
}

TEST(InsertionTargetCapture, Trees) {
  struct Row {
    std::string name;
    std::function<void(FakeAccessibility&)> build;
    std::string expected;
    std::vector<std::string> log;
  };
  const std::vector<Row> rows{
      {"frontmost is this process",
       [](FakeAccessibility& a) { a.front = desktop::FrontmostApplication{getpid(), "Talvex"}; },
       "(none)",
       {"capture: external foreground app unavailable"}},
      {"not trusted",
       [](FakeAccessibility& a) { a.isTrusted = false; },
       "(none)",
       {"capture: accessibility unavailable"}},
      {"password field with a text-field role",
       [](FakeAccessibility& a) {
         auto& field = a.add("password", "AXTextField");
         field.subrole = "AXSecureTextField";
         field.subroleStatus = AXError::success;
         a.focus("app", "password");
       },
       "(none)",
       withFallback({kNonEditor, "capture: secure field rejected"})},
      {"application, non-editor, text area: three examined",
       [](FakeAccessibility& a) {
         a.add("group", "AXGroup");
         a.add("area", "AXTextArea");
         a.focus("app", "group");
         a.focus("group", "area");
       },
       "area",
       {kNonEditor, kNonEditor, "capture: editor role=AXTextArea", "capture: selection unavailable error=-25212"}},
      {"focus chain looping back",
       [](FakeAccessibility& a) {
         a.add("a", "AXGroup");
         a.add("b", "AXGroup");
         a.focus("app", "a");
         a.focus("a", "b");
         a.focus("b", "a");
       },
       "(none)",
       withFallback({kNonEditor, kNonEditor, kNonEditor})},
      {"focused element of another process",
       [](FakeAccessibility& a) {
         a.add("foreign", "AXTextField").pid = kOther;
         a.focus("app", "foreign");
       },
       "(none)",
       withFallback({kNonEditor, "capture: focus process mismatch error=0"})},
      {"no focused element",
       [](FakeAccessibility&) {},
       "(none)",
       withFallback({kNonEditor, "capture: focused element unavailable error=-25212"})},
      // Never a target that could not be checked again, which would pass
      // for a window that accessibility does not see.
      {"editor without an identity",
       [](FakeAccessibility& a) {
         a.add("field", "AXTextField").anonymous = true;
         a.focus("app", "field");
       },
       "(none)",
       {kNonEditor, "capture: editor role=AXTextField", "capture: no verified focused editor"}},
      {"role unreadable",
       [](FakeAccessibility& a) { a["app"].roleStatus = AXError::cannotComplete; },
       "(none)",
       withFallback({"capture: role unavailable error=-25204"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.build(h.accessibility);
    EXPECT_EQ(h.capturedName(), row.expected);
    EXPECT_EQ(h.log, row.log);
    if (row.name == "frontmost is this process") {
      EXPECT_EQ(h.accessibility.elementReads, 0);
    }
  }
}

TEST(InsertionTargetCapture, WalksAtMostEightElements) {
  // app -> g1 -> ... -> editor: found when it is the 8th element examined,
  // not when it is the 9th.
  for (const int groups : {6, 7}) {
    SCOPED_TRACE(groups);
    Harness h;
    std::string previous = "app";
    for (int i = 1; i <= groups; ++i) {
      std::string name = "g";
      name += std::to_string(i);
      h.accessibility.add(name, "AXGroup");
      h.accessibility.focus(previous, name);
      previous = name;
    }
    h.accessibility.add("field", "AXTextField");
    h.accessibility.focus(previous, "field");
    EXPECT_EQ(h.capturedName(), groups == 6 ? "field" : "(none)");
  }
}

TEST(InsertionTargetCapture, SubroleReadFailures) {
  const std::vector<std::pair<std::int32_t, std::string>> cases{
      {AXError::noValue, "field"},
      {AXError::attributeUnsupported, "field"},
      {AXError::success, "field"},
      {AXError::cannotComplete, "(none)"},
  };
  for (const auto& [status, expected] : cases) {
    SCOPED_TRACE(status);
    Harness h;
    auto& field = h.accessibility.add("field", "AXComboBox");
    field.subroleStatus = status;
    field.subrole = "AXSearchField";
    h.accessibility.focus("app", "field");
    EXPECT_EQ(h.capturedName(), expected);
    if (status == AXError::cannotComplete) {
      EXPECT_EQ(h.log[1], "capture: subrole unavailable error=-25204");
    }
  }
}

TEST(InsertionTargetCapture, SecondWalkAfterTheManualWriteFindsTheEditor) {
  Harness h;
  auto& field = h.accessibility.add("field", "AXTextField");
  field.selection = AXTextRange{3, 2};
  field.selectionStatus = AXError::success;
  h.accessibility.focusAfterManualWrite = "field";
  const auto target = InsertionTarget::capture(h.context);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pid, kTarget);
  EXPECT_EQ(target->appName, "Editor");
  EXPECT_EQ(target->selection, (AXTextRange{3, 2}));
  EXPECT_EQ(h.accessibility.systemWideReads, 0);
  EXPECT_EQ(h.log, (std::vector<std::string>{kNonEditor, "capture: focused element unavailable error=-25212",
                                             "capture: manual accessibility result=0", kNonEditor,
                                             "capture: editor role=AXTextField"}));
}

TEST(InsertionTargetCapture, CapturingInitially) {
  // Ready on the third attempt: two pauses of 80 ms.
  {
    Harness h;
    h.accessibility.add("field", "AXTextField");
    std::optional<std::optional<InsertionTarget>> result;
    InsertionTarget::captureInitially(h.context, kTarget, {}, [&](auto target) { result = std::move(target); });
    h.executor.runUntilIdle();
    EXPECT_FALSE(result);
    h.executor.advance(80ms);
    EXPECT_FALSE(result);
    h.accessibility.focus("app", "field");
    h.executor.advance(80ms);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(h.executor.now(), 160ms);
  }
  // The expected application is switched away during the retries: nothing,
  // and the new frontmost application is never examined.
  {
    Harness h;
    h.accessibility.add("field", "AXTextField").pid = kOther;
    h.accessibility.focus("other-app", "field");
    std::optional<std::optional<InsertionTarget>> result;
    InsertionTarget::captureInitially(h.context, kTarget, {}, [&](auto target) { result = std::move(target); });
    h.accessibility.front = desktop::FrontmostApplication{kOther, "Other"};
    h.executor.advance(80ms);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    for (const std::string& line : h.log) EXPECT_EQ(line.find("capture: editor role="), std::string::npos) << line;
  }
  // Four attempts at most; a stop ends the wait at once.
  {
    Harness h;
    std::optional<std::optional<InsertionTarget>> result;
    InsertionTarget::captureInitially(h.context, kTarget, {}, [&](auto target) { result = std::move(target); });
    h.executor.advance(1s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "capture: no verified focused editor"), 4);

    Harness stopped;
    std::stop_source stop;
    result.reset();
    InsertionTarget::captureInitially(stopped.context, kTarget, stop.get_token(),
                                      [&](auto target) { result = std::move(target); });
    stop.request_stop();
    stopped.executor.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(stopped.executor.now(), 0ms);
  }
  // No expected process, or this process: nothing, without looking.
  for (const std::optional<pid_t> expected : {std::optional<pid_t>(), std::optional<pid_t>(getpid())}) {
    Harness h;
    std::optional<std::optional<InsertionTarget>> result;
    InsertionTarget::captureInitially(h.context, expected, {}, [&](auto target) { result = std::move(target); });
    h.executor.runUntilIdle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(h.log.empty());
  }
}

struct InsertionCase : Harness {
  InsertionCase() {
    auto& field = accessibility.add("field", "AXTextField");
    field.selection = AXTextRange{5, 0};
    field.selectionStatus = AXError::success;
    accessibility.focus("app", "field");
  }
};

TEST(InsertionTargetInsert, PastesIntoTheSameFieldAndLeavesTheTextOnThePasteboard) {
  InsertionCase h;
  const auto target = InsertionTarget::capture(h.context);
  ASSERT_TRUE(target);
  h.log.clear();
  EXPECT_EQ(target->insert(h.context, "hello"), InsertionResult::pasteRequested);
  EXPECT_EQ(h.pasteboard.contents, "hello");
  EXPECT_EQ(h.keys.posted, (std::vector<FakeKeyPoster::Posted>{{kTarget, 9, 0x100000}}));
  EXPECT_EQ(h.log.back(), "delivery: process-targeted paste requested");

  // No selection at capture and none at delivery passes too.
  InsertionCase none;
  none.accessibility["field"].selectionStatus = AXError::noValue;
  const auto noSelection = InsertionTarget::capture(none.context);
  ASSERT_TRUE(noSelection);
  EXPECT_FALSE(noSelection->selection);
  EXPECT_EQ(noSelection->insert(none.context, "hi"), InsertionResult::pasteRequested);
}

TEST(InsertionTargetInsert, TheDictationIsSpacedFromTheFieldsText) {
  struct Case {
    std::optional<std::string> before;  // absent: could not be read
    std::string text, inserted;
    std::optional<std::string> after = std::nullopt;
  };
  const Case cases[] = {
      {"there", "hello world", " hello world"},
      {"", "hello", "hello"},
      {std::nullopt, "hello", "hello"},
      {"e ", "hello", "hello"},
      {"e\n", "hello", "hello"},
      {"s\u00A0", "hello", "hello"},
      {" (", "hello", "hello"},
      {"\u00BF", "Qu\u00E9 tal?", "Qu\u00E9 tal?"},
      {"\u201C", "hello", "hello"},
      {" \"", "hello", "hello"},   // a quote that opens
      {"d\"", "hello", " hello"},  // and one that closes
      {"'", "hello", "hello"},
      {"there", ", and more", ", and more"},
      {"there", ". Next", ". Next"},
      {"there", "\u2026", "\u2026"},
      {"there", ")", ")"},
      {"there", "\u201D", "\u201D"},
      {"there", " hello", " hello"},
      {"42", "percent", " percent"},
      {"there", "", ""},
      // The text after the caret: the dictation runs into it no more than
      // into the text before it.
      {"", "again", "again ", "Qt"},
      {": ", "again", "again ", "Qt"},
      {"there", "hello", " hello ", "wo"},
      {"there", "hello", " hello", ""},
      {"there", "hello", " hello", std::nullopt},
      {"", "hello", "hello", " w"},
      {"", "hello", "hello", "\nw"},
      {"", "hello", "hello", ". "},
      {"", "hello", "hello", ", "},
      {"", "hello", "hello", ")"},
      {"", "hello", "hello", "\u2019s"},
      {" \"", "hello", "hello", "\" "},  // a quote that closes
      {" \"", "hello", "hello", "\""},   // at the end of the field
      {"", "hello", "hello ", "\"w"},     // and one that opens
      {"", "hello (", "hello (", "it"},
      {"", "", "", "Qt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spacedBetween(c.before, c.text, c.after), c.inserted)
        << c.before.value_or("(unread)") << " + " << c.text << " + " << c.after.value_or("(unread)");

  // A second dictation at the end of the field, as the field is read at
  // delivery: its last eight characters before the caret, none after it.
  InsertionCase h;
  h.accessibility["field"].text = "Start: there";
  h.accessibility["field"].selection = AXTextRange{12, 0};
  const auto target = InsertionTarget::capture(h.context);
  ASSERT_TRUE(target);
  const AXElement field = target->focusedField(h.context);
  ASSERT_TRUE(field);
  EXPECT_EQ(target->textBeforeSelection(h.context, field), "t: there");
  EXPECT_EQ(target->textAfterSelection(h.context, field), "");
  EXPECT_EQ(target->insert(h.context, "hello world"), InsertionResult::pasteRequested);
  EXPECT_EQ(h.pasteboard.contents, " hello world");

  // The same on a Wayland session, where the field takes the text through
  // accessibility: spaced alike, on both ways of delivering.
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "main thread");
    InsertionCase w;
    w.context.keystrokes = desktop::KeystrokeWay::virtualKeyboard;
    w.accessibility["field"].takesText = true;
    w.accessibility["field"].text = "Start: there";
    w.accessibility["field"].selection = AXTextRange{12, 0};
    const auto field = InsertionTarget::capture(w.context);
    ASSERT_TRUE(field);
    const std::optional<InsertionResult> result = w.insert(*field, "hello world", background);
    EXPECT_EQ(result, InsertionResult::inserted);
    ASSERT_EQ(w.accessibility.inserted.size(), 1u);
    EXPECT_EQ(w.accessibility.inserted.front().text, " hello world");
    EXPECT_EQ(w.accessibility.inserted.front().range, (AXTextRange{12, 0}));
  }

  // With the caret before the field's text, or a selection inside it, the
  // dictation stays apart from what follows as well, also in a field that
  // reads a range past its end as empty.
  struct Field {
    std::string text;
    AXTextRange selection;
    bool emptyPastTheEnd;
    std::string dictated, pasted;
  };
  const Field fields[] = {
      {"Qt start:", {0, 0}, false, "again", "again "},
      {"Start: Qt start:", {7, 0}, false, "again", "again "},
      {"Start: xx start:", {7, 2}, false, "Qt", "Qt"},
      {"Start: there.", {12, 0}, true, "again", " again"},
      {"Start: theref", {12, 0}, true, "again", " again "},
      {"C'est l'", {8, 0}, false, "homme", "homme"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.text);
    InsertionCase x;
    x.accessibility["field"].text = f.text;
    x.accessibility["field"].selection = f.selection;
    x.accessibility["field"].emptyPastTheEnd = f.emptyPastTheEnd;
    const auto field = InsertionTarget::capture(x.context);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->insert(x.context, f.dictated), InsertionResult::pasteRequested);
    EXPECT_EQ(x.pasteboard.contents, f.pasted);
  }
}

// An apostrophe joins the next word only after a word that elides its
// vowel, judged by the word itself (read from the field or ending the
// dictation): never after a quoted word, whatever its length or ending, nor
// after a possessive.
TEST(SpacedBetween, AnApostropheJoinsTheNextWordOnlyAfterAWordThatElides) {
  struct Case {
    std::optional<std::string> before;  // as the field is read: its last eight characters
    std::string text;
    std::optional<std::string> after;
    std::string spaced;
  };
  const Case cases[] = {
      // English: closing quotes and possessives.
      {"e 'will'", "and left", std::nullopt, " and left"},
      {"e small'", "one", std::nullopt, " one"},
      {"an 'B'", "worked", std::nullopt, " worked"},
      {"'plan B'", "worked", std::nullopt, " worked"},
      {"\u2018plan B\u2019", "worked", std::nullopt, " worked"},
      {"ter 'l'", "comes", std::nullopt, " comes"},
      {"ve 'all'", "of it", std::nullopt, " of it"},
      {"rock 'n'", "roll", std::nullopt, " roll"},
      {"he dogs'", "bowls", std::nullopt, " bowls"},
      {"s James'", "car", std::nullopt, " car"},
      {std::nullopt, "plan 'B'", "worked", "plan 'B' "},
      {std::nullopt, "we 'will'", "and", "we 'will' "},
      {std::nullopt, "the dogs'", "bowls", "the dogs' "},
      // French, Italian and Catalan elisions, in either case and with
      // either apostrophe, at the field's start or after a bracket too.
      {" l'", "homme", std::nullopt, "homme"},
      {"l'", "homme", std::nullopt, "homme"},
      {"C'est l'", "homme", std::nullopt, "homme"},
      {"(d'", "accord", std::nullopt, "accord"},
      {" L\u2019", "\u00E9t\u00E9", std::nullopt, "\u00E9t\u00E9"},
      {" j'", "ai", std::nullopt, "ai"},
      {" n\u2019", "est", std::nullopt, "est"},
      {"Qu'", "il pleut", std::nullopt, "il pleut"},
      {" lorsqu'", "il", std::nullopt, "il"},
      {"jusqu\u2019", "au bout", std::nullopt, "au bout"},
      {"o dell'", "anno", std::nullopt, "anno"},
      {" Nell'", "aria", std::nullopt, "aria"},
      {" all\u2019", "alba", std::nullopt, "alba"},
      {" un'", "altra", std::nullopt, "altra"},
      {"Un\u2019", "amica", std::nullopt, "amica"},
      {" quest'", "anno", std::nullopt, "anno"},
      {" Quest\u2019", "estate", std::nullopt, "estate"},
      {std::nullopt, "un'", "altra", "un'"},
      {std::nullopt, "quest'", "anno", "quest'"},
      {std::nullopt, "dell'", "anno", "dell'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spacedBetween(c.before, c.text, c.after), c.spaced)
        << c.before.value_or("(unread)") << " + " << c.text << " + " << c.after.value_or("(unread)");
  }
}

// Where the field's text before the caret cannot be read, a paste is
// spaced from the paste before it, as the accessible way is from the text
// it reads, but only where that paste went: the same field with the caret
// where the paste left it (or, as then, unknown), or again a window that
// accessibility does not see.
TEST(InsertionTargetInsert, APasteIsSpacedFromTheOneBeforeItWhereTheFieldCannotBeRead) {
  struct Row {
    const char* name;
    // Before each capture: the first, and the second after "red." was
    // pasted at 5.
    std::function<void(InsertionCase&)> first, second;
    std::string pasted;
  };
  const auto caretAfterThePaste = [](InsertionCase& h) { h.accessibility["field"].selection = AXTextRange{9, 0}; };
  const auto noSelection = [](InsertionCase& h) { h.accessibility["field"].selectionStatus = AXError::noValue; };
  const std::vector<Row> rows{
      {"the caret where the paste left it", {}, caretAfterThePaste, " The house"},
      {"no selection known, then or now", noSelection, noSelection, " The house"},
      {"the field's text readable now, which decides", {}, [&](InsertionCase& h) {
         caretAfterThePaste(h);
         h.accessibility["field"].text = "1234567 (";
       }, "The house"},
      {"the caret moved", {}, [](InsertionCase& h) { h.accessibility["field"].selection = AXTextRange{2, 0}; },
       "The house"},
      {"a selection made", {}, [](InsertionCase& h) { h.accessibility["field"].selection = AXTextRange{5, 4}; },
       "The house"},
      {"a selection unknown now", {}, noSelection, "The house"},
      {"another field", {}, [](InsertionCase& h) {
         auto& other = h.accessibility.add("other", "AXTextField");
         other.selection = AXTextRange{9, 0};
         other.selectionStatus = AXError::success;
         h.accessibility.focus("app", "other");
       }, "The house"},
      {"a delivery in between that pasted nothing", {}, [&](InsertionCase& h) {
         const auto stale = InsertionTarget::capture(h.context);
         h.accessibility["field"].selection = AXTextRange{7, 0};
         EXPECT_EQ(stale->insert(h.context, "again"), InsertionResult::notDelivered);
         caretAfterThePaste(h);
       }, "The house"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool background : {false, true}) {
      InsertionCase h;
      if (row.first) row.first(h);
      const auto first = InsertionTarget::capture(h.context);
      ASSERT_TRUE(first);
      EXPECT_EQ(h.insert(*first, "red.", background), InsertionResult::pasteRequested);
      EXPECT_EQ(h.pasteboard.contents, "red.");
      row.second(h);
      const auto second = InsertionTarget::capture(h.context);
      ASSERT_TRUE(second);
      EXPECT_EQ(h.insert(*second, "The house", background), InsertionResult::pasteRequested);
      EXPECT_EQ(h.pasteboard.contents, row.pasted);
    }
  }

  // A window that accessibility does not see, twice.
  for (const bool background : {false, true}) {
    Harness h;
    h.context.keystrokes = desktop::KeystrokeWay::virtualKeyboard;
    h.accessibility.front.reset();
    for (const std::string text : {"red.", "The house"}) {
      const auto window = InsertionTarget::unseenFocus(h.context);
      ASSERT_TRUE(window);
      EXPECT_EQ(h.insert(*window, text, background), InsertionResult::pasteRequested);
    }
    EXPECT_EQ(h.pasteboard.contents, " The house");
  }
}

TEST(InsertionTargetInsert, NotDelivered) {
  struct Row {
    std::string name;
    std::function<void(InsertionCase&)> change;
    std::string logLine;
    std::optional<std::string> pasteboard;
  };
  const std::vector<Row> rows{
      {"caret moved", [](InsertionCase& h) { h.accessibility["field"].selection = AXTextRange{4, 0}; },
       "validation: selection changed", "earlier"},
      {"selection lost", [](InsertionCase& h) { h.accessibility["field"].selectionStatus = AXError::failure; },
       "validation: selection changed", "earlier"},
      {"focus moved to another field",
       [](InsertionCase& h) {
         h.accessibility.add("second", "AXTextField");
         h.accessibility.focus("app", "second");
       },
       "validation: focused field changed", "earlier"},
      {"application switched",
       [](InsertionCase& h) { h.accessibility.front = desktop::FrontmostApplication{getpid(), "Talvex"}; },
       "validation: target unavailable or process changed", "earlier"},
      {"keystroke cannot be made", [](InsertionCase& h) { h.keys.canPrepare = false; }, "", "earlier"},
      {"pasteboard write fails", [](InsertionCase& h) { h.pasteboard.failWrites = true; },
       "delivery: clipboard write failed", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InsertionCase h;
    const auto target = InsertionTarget::capture(h.context);
    ASSERT_TRUE(target);
    row.change(h);
    h.log.clear();
    EXPECT_EQ(target->insert(h.context, "hello"), InsertionResult::notDelivered);
    EXPECT_TRUE(h.keys.posted.empty());
    EXPECT_EQ(h.pasteboard.contents, row.pasteboard);
    if (!row.logLine.empty()) {
      ASSERT_FALSE(h.log.empty());
      EXPECT_EQ(h.log.back(), row.logLine);
    }
  }
}

TEST(InsertionWay, EachSessionAndFieldGetsItsWay) {
  using Way = desktop::KeystrokeWay;
  struct Row {
    Way keystrokes;
    bool fieldTakesText;
    InsertionWay expected;
  };
  const Row rows[] = {
      // X11 pastes even into a field that takes text.
      {Way::xtest, true, InsertionWay::paste},
      {Way::xtest, false, InsertionWay::paste},
      {Way::virtualKeyboard, true, InsertionWay::accessible},
      {Way::virtualKeyboard, false, InsertionWay::paste},
      {Way::remoteDesktop, true, InsertionWay::accessible},
      {Way::remoteDesktop, false, InsertionWay::paste},
      {Way::none, true, InsertionWay::accessible},
      {Way::none, false, InsertionWay::copyOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(row.keystrokes) << " " << row.fieldTakesText);
    EXPECT_EQ(insertionWayFor(row.keystrokes, row.fieldTakesText), row.expected);
  }
}

// In a Wayland session a field that takes text gets it through the
// accessibility interface, in place of the captured selection, and the
// user's clipboard stays; any other field is pasted into, where the session
// has a keystroke way.
TEST(InsertionTargetInsert, AWaylandSessionInsertsAccessiblyAndPastesOnlyWhereItMust) {
  struct Row {
    std::string name;
    desktop::KeystrokeWay keystrokes;
    bool takesText;
    InsertionResult result;
    std::size_t accessibleInsertions;
    std::optional<std::string> pasteboard;
    std::size_t keystrokesPosted;
  };
  const std::vector<Row> rows{
      {"accessible", desktop::KeystrokeWay::virtualKeyboard, true, InsertionResult::inserted, 1, "earlier", 0},
      {"paste by the virtual keyboard", desktop::KeystrokeWay::virtualKeyboard, false,
       InsertionResult::pasteRequested, 0, "hello", 1},
      {"no keystroke way", desktop::KeystrokeWay::none, false, InsertionResult::notDelivered, 0, "earlier", 0},
      {"X11", desktop::KeystrokeWay::xtest, true, InsertionResult::pasteRequested, 0, "hello", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool background : {false, true}) {
      InsertionCase h;
      h.context.keystrokes = row.keystrokes;
      h.accessibility["field"].takesText = row.takesText;
      h.accessibility["field"].selection = AXTextRange{2, 3};
      const auto target = InsertionTarget::capture(h.context);
      ASSERT_TRUE(target);
      const std::optional<InsertionResult> result = h.insert(*target, "hello", background);
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(h.accessibility.inserted.size(), row.accessibleInsertions);
      if (row.accessibleInsertions > 0) {
        EXPECT_EQ(h.accessibility.inserted.front(),
                  (FakeAccessibility::Inserted{"field", AXTextRange{2, 3}, "hello"}));
      }
      EXPECT_EQ(h.pasteboard.contents, row.pasteboard);
      EXPECT_EQ(h.keys.posted.size(), row.keystrokesPosted);
    }
  }
}

// The key poster of a session, noting whether the main thread ever asked it
// to make a keystroke ready, which may wait for the portal or the user.
class MainThreadWatchingKeyPoster final : public desktop::KeyPoster {
 public:
  explicit MainThreadWatchingKeyPoster(desktop::KeyPoster& keys) : keys_(keys) {}
  std::atomic<bool> preparedOnTheMainThread{false};

  bool prepareKeystroke(std::uint32_t keyCode) override {
    watch();
    return keys_.prepareKeystroke(keyCode);
  }
  desktop::KeystrokeReadiness prepareKeystrokeUnlessAsking(std::uint32_t keyCode) override {
    watch();
    return keys_.prepareKeystrokeUnlessAsking(keyCode);
  }
  void whenAnswered(std::uint32_t keyCode, std::function<void(desktop::KeystrokeReadiness)> answered) override {
    keys_.whenAnswered(keyCode, std::move(answered));
  }
  void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) override {
    keys_.postKeystroke(pid, keyCode, flags);
  }

 private:
  void watch() {
    if (std::this_thread::get_id() == main_) preparedOnTheMainThread = true;
  }
  desktop::KeyPoster& keys_;
  const std::thread::id main_ = std::this_thread::get_id();
};

// A portal that asks the user first, who leaves the question open, holds up
// no delivery: the first one waits only as long as the portal takes to
// answer what it need not ask the user, the next ones not at all, none on
// the main thread, and each answers that it waits for the permission,
// having posted nothing and left the pasteboard alone. Whoever waits hears
// when the question has been open longer than the poster waits, and the
// deliveries after that are told so at once.
TEST(InsertionTargetInsert, APortalThatNeverAnswersNeverHoldsUpTheMainThread) {
  test_support::desktop::PrivateSessionBus bus;
  test_support::desktop::StandInPortal portal(test_support::desktop::StandInPortal::Options{
      .globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
  constexpr std::chrono::milliseconds patience = 1500ms;
  desktop::RemoteDesktopKeyPoster remote(
      {.loadRestoreToken = {}, .saveRestoreToken = {}, .patience = patience, .promptness = 100ms});
  MainThreadWatchingKeyPoster keys(remote);
  InsertionCase h;
  InsertionContext context{h.accessibility, h.pasteboard, keys, h.executor, [](std::string_view) {}};
  context.keystrokes = desktop::KeystrokeWay::remoteDesktop;
  SerialWorker worker;
  context.background = [&worker](std::function<void()> task) { worker.post(std::move(task)); };
  const auto target = InsertionTarget::capture(context);
  ASSERT_TRUE(target);
  const auto began = std::chrono::steady_clock::now();
  const auto deliver = [&] {
    std::optional<InsertionResult> result;
    target->insert(context, "hello", [&](InsertionResult got) { result = got; });
    while (!result && std::chrono::steady_clock::now() < began + 3 * patience) {
      h.executor.runUntilIdle();
      std::this_thread::sleep_for(5ms);
    }
    return result;
  };
  for (int dictation = 1; dictation <= 2; ++dictation) {
    SCOPED_TRACE(dictation);
    EXPECT_EQ(deliver(), InsertionResult::awaitingPermission);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2) << "waited for the user";

  std::optional<desktop::KeystrokeReadiness> answered;
  whenTypingAnswered(context, [&](desktop::KeystrokeReadiness answer) { answered = answer; });
  while (!answered && std::chrono::steady_clock::now() < began + 3 * patience) {
    h.executor.runUntilIdle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answered, desktop::KeystrokeReadiness::unanswered);
  EXPECT_GE(std::chrono::steady_clock::now() - began, patience);

  const auto later = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver(), InsertionResult::typingUnanswered);
  EXPECT_LT(std::chrono::steady_clock::now() - later, patience / 2);
  EXPECT_FALSE(keys.preparedOnTheMainThread);
  EXPECT_EQ(h.pasteboard.contents, "earlier");
  EXPECT_TRUE(portal.keysyms().empty());
}

// A dictation's capture and delivery with the accessibility calls on a
// thread of their own, as the application makes them: the tree's elements
// are used and released there alone, never on the main thread, which keeps
// the target and takes the results. The library behind the tree is not
// thread-safe.
TEST(InsertionTargetThreads, TheTreesElementsStayOnTheAccessibilityThread) {
  for (const auto keystrokes : {desktop::KeystrokeWay::virtualKeyboard, desktop::KeystrokeWay::xtest}) {
    const bool accessible = keystrokes == desktop::KeystrokeWay::virtualKeyboard;
    SCOPED_TRACE(accessible ? "accessible insertion" : "paste");
    InsertionCase h;
    h.context.keystrokes = keystrokes;
    h.accessibility["field"].takesText = true;
    h.accessibility["field"].text = "Start";
    SerialWorker worker;
    std::thread::id accessibilityThread;
    worker.post([&] { accessibilityThread = std::this_thread::get_id(); });
    h.context.background = [&worker](std::function<void()> task) { worker.post(std::move(task)); };
    const auto runMainUntil = [&](const std::function<bool()>& done) {
      return test_support::waitUntil([&] {
        h.executor.runUntilIdle();
        return done();
      });
    };

    std::optional<std::optional<InsertionTarget>> captured;
    const auto dictate = [&](const std::string& text) {
      captured.reset();
      InsertionTarget::captureInitially(h.context, kTarget, {}, [&](auto target) { captured = std::move(target); });
      EXPECT_TRUE(runMainUntil([&] { return captured.has_value(); }));
      std::optional<InsertionResult> result;
      EXPECT_TRUE(captured && *captured);
      if (!captured || !*captured) return result;
      (*captured)->insert(h.context, text, [&](InsertionResult got) { result = got; });
      EXPECT_TRUE(runMainUntil([&] { return result.has_value(); }));
      return result;
    };
    EXPECT_EQ(dictate("hello"), accessible ? InsertionResult::inserted : InsertionResult::pasteRequested);
    // The next one where the field's text cannot be read: a paste is spaced
    // from the one before it, which the main thread remembered.
    h.accessibility["field"].text.reset();
    h.accessibility["field"].selection = AXTextRange{11, 0};  // after " hello"
    EXPECT_EQ(dictate("world"), accessible ? InsertionResult::inserted : InsertionResult::pasteRequested);
    if (!accessible) {
      EXPECT_EQ(h.pasteboard.contents, " world");
    }
    captured.reset();
    // The worker's tasks, and what they held, are gone once a later one ran.
    std::atomic<bool> drained{false};
    worker.post([&] { drained = true; });
    ASSERT_TRUE(test_support::waitUntil([&] { return drained.load(); }));
    EXPECT_EQ(h.accessibility.elementThreads->threads(), std::set<std::thread::id>{accessibilityThread});
  }
}

// A window whose application is not on the accessibility bus (no field to
// capture) gets the paste alone where the session's keystrokes reach
// whichever window has the focus; never where the bus is off, knows the
// focused application (whose focused element may be a password field), or
// the session cannot type.
TEST(InsertionTargetUnseenFocus, TheFocusedWindowGetsThePasteWhereTheSessionTypesIntoIt) {
  using Way = desktop::KeystrokeWay;
  struct Row {
    const char* name;
    Way keystrokes;
    bool trusted;
    bool frontmostKnown;
    bool target;
  };
  const Row rows[] = {
      {"virtual keyboard", Way::virtualKeyboard, true, false, true},
      {"remote desktop", Way::remoteDesktop, true, false, true},
      {"the bus knows the focused application", Way::virtualKeyboard, true, true, false},
      {"accessibility off", Way::virtualKeyboard, false, false, false},
      {"no keystroke way", Way::none, true, false, false},
      {"X11", Way::xtest, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool background : {false, true}) {
      Harness h;
      h.context.keystrokes = row.keystrokes;
      h.accessibility.isTrusted = row.trusted;
      if (!row.frontmostKnown) h.accessibility.front.reset();
      const auto target = InsertionTarget::unseenFocus(h.context);
      ASSERT_EQ(target.has_value(), row.target);
      if (!target) continue;
      EXPECT_TRUE(target->field.empty());
      EXPECT_EQ(target->appName, "the focused window");
      h.accessibility.elementReads = 0;
      const std::optional<InsertionResult> result = h.insert(*target, "hello", background);
      EXPECT_EQ(result, InsertionResult::pasteRequested);
      EXPECT_EQ(h.pasteboard.contents, "hello") << "unspaced: nothing of the field can be read";
      EXPECT_EQ(h.keys.posted.size(), 1u);
      EXPECT_EQ(h.accessibility.elementReads, 0) << "nothing to check";
    }
  }
}

TEST(DictationPermissions, RequestAsksTheBackend) {
  FakeAccessibility accessibility;
  DictationPermissions::requestAccessibility(accessibility);
  EXPECT_EQ(accessibility.trustRequests, 1);
}

}  // namespace
}  // namespace talvex
