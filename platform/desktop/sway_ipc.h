#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// sway's own commands, over the IPC socket that sway names in SWAYSOCK for
// the programs of its session: what a window wants of a tiling compositor
// beyond what Wayland lets a client ask for.
namespace platform::desktop {

// Runs `command` as sway's command line does (RUN_COMMAND) and returns the
// reply, a JSON array with one result per command; none without SWAYSOCK,
// when sway does not answer within `limit`, or when the reply is not one.
std::optional<std::string> runSwayCommand(std::string_view command,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// Asks sway never to give the keyboard focus to a window of process `pid`
// whose title matches `titlePattern` (a regular expression, as sway's
// criteria take it) when the window appears: sway's `no_focus` rule. A
// Wayland compositor otherwise focuses every window it maps, whatever kind
// of window the client asks for. The rule lasts until sway reloads its
// configuration. False where there is no sway or it refused the rule.
bool keepFromFocusOnSway(pid_t pid, std::string_view titlePattern);

}  // namespace platform::desktop
