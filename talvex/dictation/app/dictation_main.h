#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvex/dictation/app/single_instance.h"

// The dictation application's run, from its command line to the end of its
// event loop: main() is this alone, and test builds that need the
// application over other engines (a synthetic model set) call it after
// setting them up.
namespace talvex {

// The command-line switches that a desktop's own shortcut settings bind
// where it offers no global hot keys to applications.
inline constexpr std::string_view kToggleDictationSwitch = "--toggle-dictation";
inline constexpr std::string_view kToggleTranslationSwitch = "--toggle-translation";

// The command a desktop's shortcut settings run to toggle a dictation (or a
// translation) in this application: `executable`, quoted as a shell reads
// it where it must be, then the switch.
std::string toggleCommand(const std::filesystem::path& executable, bool translation);

// The request the command line makes of the application: a toggle switch,
// or none (a plain start, which shows the window).
std::optional<InstanceRequest> commandLineRequest(int argc, char** argv);

// With a copy already running, sends it the command line's request and
// ends; otherwise starts the application (without its window when the
// command line toggles a dictation, so the field that has the focus keeps
// it) and carries the request out once the history is loaded.
int runDictationApplication(int argc, char** argv);

}  // namespace talvex
