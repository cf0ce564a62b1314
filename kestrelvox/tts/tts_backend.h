#pragma once

namespace kestrelvox {

// The synthesizers a caller can choose from. The engine itself never switches
// on it.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3, luxtts, neuTts, quenlet };

}  // namespace kestrelvox
