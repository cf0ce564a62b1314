#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::sys {
class DefaultsStore;
}

namespace talvex {

// Identifiers of the application's two hot keys.
inline constexpr std::uint32_t kDictationHotKeyID = 2;
inline constexpr std::uint32_t kTranslationHotKeyID = 3;

// The three dictation hot keys the settings offer. The raw value is what the
// settings store under "dictationShortcutPreset"; the display text is what
// this platform shows for it.
enum class DictationShortcutPreset { optionCommandD, controlOptionSpace, controlOptionCommandSpace };

namespace DictationShortcutPresets {
inline constexpr std::array<DictationShortcutPreset, 3> allCases{DictationShortcutPreset::optionCommandD,
                                                                 DictationShortcutPreset::controlOptionSpace,
                                                                 DictationShortcutPreset::controlOptionCommandSpace};
}  // namespace DictationShortcutPresets

// "⌥ ⌘ D", "⌃ ⌥ Space", "⌃ ⌥ ⌘ Space"; also the preset's id.
std::string_view rawValue(DictationShortcutPreset preset);
// Exactly one of the three raw values, or none.
std::optional<DictationShortcutPreset> dictationShortcutPresetFromRawValue(std::string_view rawValue);
// "Alt+Super+D", "Ctrl+Alt+Space", "Ctrl+Alt+Super+Space".
std::string_view displayText(DictationShortcutPreset preset);
// The arguments of DictationShortcut::registerShortcut for the preset.
std::uint32_t keyCode(DictationShortcutPreset preset);
std::uint32_t modifiers(DictationShortcutPreset preset);

// The preset to use: the stored "dictationShortcutPreset" when it is one of
// the raw values, else the older Boolean "alternativeShortcut" (true: with
// command, false: without), else optionCommandD.
DictationShortcutPreset restoredDictationShortcutPreset(const platform::sys::DefaultsStore& defaults);

// The translation hot key is fixed.
namespace TranslationShortcut {
inline constexpr std::uint32_t keyCode = 17;        // T
inline constexpr std::uint32_t modifiers = 0x0900;  // command and option
inline constexpr std::string_view rawValue = "\u2325 \u2318 T";
inline constexpr std::string_view displayText = "Alt+Super+T";
}  // namespace TranslationShortcut

}  // namespace talvex
