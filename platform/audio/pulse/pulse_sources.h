#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/pulse/pulse_main_loop.h"

// Synchronous questions to the sound server about its sources (inputs), over
// the process's one PulseMainLoop. Each call gives up after its time limit;
// a server that cannot be reached, does not answer in time or knows no such
// source gives nullopt (or false). Call from any thread but the loop's own.
namespace platform::audio {

struct PulseSource {
  std::uint32_t index = 0;
  std::string name;         // the server's identifier
  std::string description;  // the name people read
  bool muted = false;
};

// The name of the server's default source; empty when the server has none.
std::optional<std::string> pulseDefaultSourceName(
    PulseMainLoop::Clock::duration timeLimit = PulseMainLoop::defaultTimeLimit);

std::optional<PulseSource> pulseSource(std::uint32_t index,
                                       PulseMainLoop::Clock::duration timeLimit = PulseMainLoop::defaultTimeLimit);
std::optional<PulseSource> pulseSource(std::string_view name,
                                       PulseMainLoop::Clock::duration timeLimit = PulseMainLoop::defaultTimeLimit);

// True once the server reports the mute applied.
bool pulseSetSourceMute(std::uint32_t index, bool muted,
                        PulseMainLoop::Clock::duration timeLimit = PulseMainLoop::defaultTimeLimit);

}  // namespace platform::audio
