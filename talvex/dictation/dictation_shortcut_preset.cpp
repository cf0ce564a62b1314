#include "talvex/dictation/dictation_shortcut_preset.h"

#include <charconv>
#include <string>
#include <variant>

#include "platform/sys/defaults_store.h"

namespace talvex {

namespace {

struct PresetInfo {
  DictationShortcutPreset preset;
  std::string_view rawValue;
  std::string_view displayText;
  std::uint32_t keyCode;
  std::uint32_t modifiers;
};

constexpr std::array<PresetInfo, 3> kPresets{{
    {DictationShortcutPreset::optionCommandD, "\u2325 \u2318 D", "Alt+Super+D", 2, 0x0900},
    {DictationShortcutPreset::controlOptionSpace, "\u2303 \u2325 Space", "Ctrl+Alt+Space", 49, 0x1800},
    {DictationShortcutPreset::controlOptionCommandSpace, "\u2303 \u2325 \u2318 Space", "Ctrl+Alt+Super+Space", 49,
     0x1900},
}};

const PresetInfo& info(DictationShortcutPreset preset) {
  for (const PresetInfo& entry : kPresets) {
    if (entry.preset == preset) return entry;
  }
  return kPresets[0];
}

// A stored value read as a Boolean the way settings are: numbers are true
// unless zero; texts are true for "yes", "true" (any case) or a non-zero
// integer; anything else is false.
bool booleanValue(const platform::sys::DefaultsValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  if (const double* number = std::get_if<double>(&value)) return *number != 0;
  if (const std::string* text = std::get_if<std::string>(&value)) {
    std::string lower;
    for (const char c : *text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "yes" || lower == "true") return true;
    long long integer = 0;
    const char* end = text->data() + text->size();
    const auto [rest, error] = std::from_chars(text->data(), end, integer);
    return error == std::errc() && rest == end && integer != 0;
  }
  return false;
}

}  // namespace

std::string_view rawValue(DictationShortcutPreset preset) { return info(preset).rawValue; }

std::optional<DictationShortcutPreset> dictationShortcutPresetFromRawValue(std::string_view rawValue) {
  for (const PresetInfo& entry : kPresets) {
    if (entry.rawValue == rawValue) return entry.preset;
  }
  return std::nullopt;
}

std::string_view displayText(DictationShortcutPreset preset) { return info(preset).displayText; }

std::uint32_t keyCode(DictationShortcutPreset preset) { return info(preset).keyCode; }

std::uint32_t modifiers(DictationShortcutPreset preset) { return info(preset).modifiers; }

DictationShortcutPreset restoredDictationShortcutPreset(const platform::sys::DefaultsStore& defaults) {
  if (const auto stored = defaults.string("dictationShortcutPreset")) {
    if (const auto preset = dictationShortcutPresetFromRawValue(*stored)) return *preset;
  }
  if (const auto alternative = defaults.object("alternativeShortcut")) {
    return booleanValue(*alternative) ? DictationShortcutPreset::controlOptionCommandSpace
                                      : DictationShortcutPreset::controlOptionSpace;
  }
  return DictationShortcutPreset::optionCommandD;
}

}  // namespace talvex
