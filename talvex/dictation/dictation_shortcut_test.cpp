#include "talvex/dictation/dictation_shortcut.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/sys/defaults_store.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "test_support/base/temporary_directory.h"

namespace talvex {
namespace {

namespace desktop = platform::desktop;

// A hot-key service in memory: handlers are offered events in installation
// order, as the real one does.
class FakeHotKeyService final : public desktop::HotKeyService {
 public:
  struct Registration {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    desktop::HotKeyID hotKey;
  };

  bool wayland = false;
  std::int32_t installStatus = desktop::kHotKeyNoErr;
  std::int32_t registerStatus = desktop::kHotKeyNoErr;
  std::map<desktop::HotKeyHandlerRef, desktop::HotKeyHandler> handlers;
  std::map<desktop::HotKeyRef, Registration> registrations;

  bool globalHotKeysUnavailable() const override { return wayland; }
  std::int32_t installHandler(desktop::HotKeyHandler handler, desktop::HotKeyHandlerRef& ref) override {
    if (installStatus != desktop::kHotKeyNoErr) return installStatus;
    ref = next_++;
    handlers.emplace(ref, std::move(handler));
    return desktop::kHotKeyNoErr;
  }
  void removeHandler(desktop::HotKeyHandlerRef ref) override { handlers.erase(ref); }
  std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, desktop::HotKeyID hotKey,
                              desktop::HotKeyRef& ref) override {
    if (registerStatus != desktop::kHotKeyNoErr) return registerStatus;
    ref = next_++;
    registrations.emplace(ref, Registration{keyCode, modifiers, hotKey});
    return desktop::kHotKeyNoErr;
  }
  void unregisterHotKey(desktop::HotKeyRef ref) override { registrations.erase(ref); }

  // What each handler answered, in order, until one consumed the event.
  std::vector<std::int32_t> offer(desktop::HotKeyEvent event) const {
    std::vector<std::int32_t> answers;
    for (const auto& [ref, handler] : handlers) {
      answers.push_back(handler(event));
      if (answers.back() == desktop::kHotKeyNoErr) break;
    }
    return answers;
  }

 private:
  std::uint64_t next_ = 1;
};

struct ShortcutRecorder {
  std::vector<std::string> calls;
  void attach(DictationShortcut& shortcut, const std::string& name) {
    shortcut.setOnPress([this, name] { calls.push_back(name + " press"); });
    shortcut.setOnRelease([this, name] { calls.push_back(name + " release"); });
    shortcut.setOnLost([this, name] { calls.push_back(name + " lost"); });
  }
};

constexpr std::uint32_t kTLVX = DictationShortcut::signature;

TEST(DictationShortcut, EventsReachOnlyTheirOwnObjectOnTheMainExecutor) {
  EXPECT_EQ(kTLVX, 0x544C5658u);
  FakeHotKeyService service;
  ManualMainExecutor executor;
  ShortcutRecorder recorder;
  DictationShortcut dictation(kDictationHotKeyID, executor, service);
  DictationShortcut translation(kTranslationHotKeyID, executor, service);
  recorder.attach(dictation, "dictation");
  recorder.attach(translation, "translation");
  ASSERT_EQ(dictation.registerShortcut(2, 0x0900), std::nullopt);
  ASSERT_EQ(translation.registerShortcut(17, 0x0900), std::nullopt);

  // The dictation handler comes first and passes the translation key on.
  EXPECT_EQ(service.offer({{kTLVX, kTranslationHotKeyID}, desktop::kHotKeyPressed}),
            (std::vector<std::int32_t>{-9874, 0}));
  EXPECT_TRUE(recorder.calls.empty()) << "callbacks run on the main executor, not in the handler";
  executor.runUntilIdle();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"translation press"}));

  // Kind 6 is a release, 7 a binding the desktop refused later; any other
  // kind a press.
  service.offer({{kTLVX, kDictationHotKeyID}, desktop::kHotKeyReleased});
  service.offer({{kTLVX, kDictationHotKeyID}, desktop::kHotKeyLost});
  service.offer({{kTLVX, kDictationHotKeyID}, 9});
  executor.runUntilIdle();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"translation press", "dictation release", "dictation lost",
                                                      "dictation press"}));

  // Another signature, or an identifier nobody has, is consumed by no one.
  EXPECT_EQ(service.offer({{desktop::fourCharCode("ABCD"), kDictationHotKeyID}, desktop::kHotKeyPressed}),
            (std::vector<std::int32_t>{-9874, -9874}));
  EXPECT_EQ(service.offer({{kTLVX, 9}, desktop::kHotKeyPressed}), (std::vector<std::int32_t>{-9874, -9874}));
  EXPECT_EQ(executor.runUntilIdle(), 0u);
}

TEST(DictationShortcut, APressWithoutCallbackIsConsumedAndDoesNothing) {
  FakeHotKeyService service;
  ManualMainExecutor executor;
  DictationShortcut shortcut(kDictationHotKeyID, executor, service);
  ASSERT_EQ(shortcut.registerShortcut(2, 0x0900), std::nullopt);
  EXPECT_EQ(service.offer({{kTLVX, kDictationHotKeyID}, desktop::kHotKeyPressed}), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(executor.runUntilIdle(), 1u);
}

TEST(DictationShortcut, RegisteringAgainReplacesTheCombinationAndDestructionRemovesIt) {
  FakeHotKeyService service;
  ManualMainExecutor executor;
  ShortcutRecorder recorder;
  {
    DictationShortcut shortcut(kDictationHotKeyID, executor, service);
    recorder.attach(shortcut, "dictation");
    ASSERT_EQ(shortcut.registerShortcut(2, 0x0900), std::nullopt);
    ASSERT_EQ(shortcut.registerShortcut(49, 0x1800), std::nullopt);
    ASSERT_EQ(service.registrations.size(), 1u);
    EXPECT_EQ(service.registrations.begin()->second.keyCode, 49u);
    EXPECT_EQ(service.registrations.begin()->second.modifiers, 0x1800u);
    EXPECT_EQ(service.registrations.begin()->second.hotKey, (desktop::HotKeyID{kTLVX, kDictationHotKeyID}));
    EXPECT_EQ(service.handlers.size(), 1u);

    // A press posted just before the object goes away finds no callback.
    service.offer({{kTLVX, kDictationHotKeyID}, desktop::kHotKeyPressed});
  }
  EXPECT_TRUE(service.registrations.empty());
  EXPECT_TRUE(service.handlers.empty());
  executor.runUntilIdle();
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(DictationShortcut, FailuresLeaveNothingInstalled) {
  struct Case {
    std::string name;
    bool wayland;
    std::int32_t installStatus;
    std::int32_t registerStatus;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no display", false, -1, 0, "Could not register the shortcut (-1)."},
      {"combination taken", false, 0, 10,
       "Shortcut unavailable or in use. Check conflicting shortcuts in other apps (10)."},
      {"wayland", true, 0, 0,
       "This desktop does not let applications set global shortcuts. Bind the commands shown here in its keyboard "
       "settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHotKeyService service;
    ManualMainExecutor executor;
    DictationShortcut shortcut(kDictationHotKeyID, executor, service);
    service.wayland = c.wayland;
    service.installStatus = c.installStatus;
    service.registerStatus = c.registerStatus;
    EXPECT_EQ(shortcut.registerShortcut(2, 0x0900), c.message);
    EXPECT_FALSE(shortcut.registered());
    EXPECT_TRUE(service.handlers.empty());
    EXPECT_TRUE(service.registrations.empty());
  }
}

TEST(DictationShortcutPreset, RawValuesDisplayTextsAndKeys) {
  using P = DictationShortcutPreset;
  EXPECT_EQ(rawValue(P::optionCommandD), "⌥ ⌘ D");
  EXPECT_EQ(rawValue(P::controlOptionSpace), "⌃ ⌥ Space");
  EXPECT_EQ(rawValue(P::controlOptionCommandSpace), "⌃ ⌥ ⌘ Space");
  EXPECT_EQ(rawValue(P::optionCommandD).size(), 9u);
  EXPECT_EQ(rawValue(P::controlOptionSpace).size(), 13u);
  EXPECT_EQ(rawValue(P::controlOptionCommandSpace).size(), 17u);
  EXPECT_EQ(displayText(P::optionCommandD), "Alt+Super+D");
  EXPECT_EQ(displayText(P::controlOptionSpace), "Ctrl+Alt+Space");
  EXPECT_EQ(displayText(P::controlOptionCommandSpace), "Ctrl+Alt+Super+Space");
  EXPECT_EQ(TranslationShortcut::rawValue, "⌥ ⌘ T");
  for (const P preset : DictationShortcutPresets::allCases) {
    EXPECT_EQ(dictationShortcutPresetFromRawValue(rawValue(preset)), preset);
  }
  EXPECT_EQ(dictationShortcutPresetFromRawValue("⌥ ⌘ T"), std::nullopt);
  EXPECT_EQ(keyCode(P::controlOptionCommandSpace), 49u);
  EXPECT_EQ(modifiers(P::controlOptionCommandSpace), 0x1900u);
}

TEST(DictationShortcutPreset, Restored) {
  using P = DictationShortcutPreset;
  struct Case {
    std::string name;
    std::optional<std::string> preset;
    std::optional<bool> alternative;
    P expected;
  };
  const std::vector<Case> cases{
      {"valid preset", "⌃ ⌥ ⌘ Space", false, P::controlOptionCommandSpace},
      {"control option space", "⌃ ⌥ Space", std::nullopt, P::controlOptionSpace},
      {"other string, alternative true", "Ctrl+Alt+Space", true, P::controlOptionCommandSpace},
      {"other string, alternative false", "⌥ ⌘ T", false, P::controlOptionSpace},
      {"alternative only", std::nullopt, true, P::controlOptionCommandSpace},
      {"neither key", std::nullopt, std::nullopt, P::optionCommandD},
      {"other string alone", "x", std::nullopt, P::optionCommandD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TemporaryDirectory folder;
    platform::sys::DefaultsStore defaults(folder.path() / "defaults.json");
    if (c.preset) defaults.setString("dictationShortcutPreset", *c.preset);
    if (c.alternative) defaults.setBool("alternativeShortcut", *c.alternative);
    EXPECT_EQ(restoredDictationShortcutPreset(defaults), c.expected);
  }
}

}  // namespace
}  // namespace talvex
