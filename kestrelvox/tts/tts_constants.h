#pragma once

namespace kestrelvox::TtsConstants {

// The voice for a caller without a preference.
inline constexpr const char* recommendedVoice = "af_heart";

}  // namespace kestrelvox::TtsConstants
