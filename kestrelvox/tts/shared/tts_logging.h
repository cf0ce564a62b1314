#pragma once

namespace kestrelvox {

// The logging subsystem of the text-to-speech code.
inline constexpr const char* ttsLoggingSubsystem = "org.kestrelvox.tts";

}  // namespace kestrelvox
