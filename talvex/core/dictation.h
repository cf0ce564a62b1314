#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "talvex/core/recording.h"

// The pure core of one dictation: the hot-key modes, the phases, the state
// machine that turns presses and releases into effects, and the rule that
// turns a finished recording into the text to insert. Nothing here touches
// the microphone, the keyboard, the disk or the user interface.
namespace talvex {

// How the hot key controls a dictation. The raw value is also the label shown
// for it and the stored setting.
enum class DictationMode { toggle, hold };

namespace DictationModes {
inline constexpr std::array<DictationMode, 2> allCases{DictationMode::toggle, DictationMode::hold};
}  // namespace DictationModes

// "Press to start and stop" / "Hold while speaking"; also the mode's id.
std::string_view toString(DictationMode mode);
// The exact raw value gives its mode; any other text none.
std::optional<DictationMode> dictationModeFromRawValue(std::string_view rawValue);
// Reads a stored mode setting back; never fails. Besides the two raw values
// it knows the hold label of an earlier version of the settings.
DictationMode restoredDictationMode(const std::optional<std::string>& stored);

enum class DictationPhase { idle, preparing, recording, processing };

enum class DictationEffect { none, start, stop, cancelPreparation };

// The state of the one dictation that can exist at a time. Owned by the
// dictation model and changed on the main thread only.
struct DictationLifecycle {
  DictationPhase phase = DictationPhase::idle;
  // A press was seen whose release was not: key repeat and a second press
  // are ignored, a release without a press too.
  bool keyDown = false;

  DictationEffect press(DictationMode mode);
  DictationEffect release(DictationMode mode);
  // True when the dictation has just entered the recording phase; false
  // means the start was cancelled meanwhile.
  bool captureReady();
  // Back to idle. keyDown stays, so the release of a key still held when a
  // dictation ends is swallowed.
  void finish();
};

// The failures of the output rule; what() is the description shown to the
// user.
class DictationOutputError : public std::runtime_error {
 public:
  enum class Case { empty, translationMissing };

  explicit DictationOutputError(Case errorCase);

  Case errorCase() const { return case_; }
  bool operator==(const DictationOutputError& other) const { return case_ == other.case_; }

  static std::string_view description(Case errorCase);

 private:
  Case case_;
};

namespace DictationOutput {

// The text to insert for `recording`: its own segments, or with a `target`
// the segments of that target's translation made from the current
// transcript; each trimmed, blank ones dropped, joined by one space. Throws
// DictationOutputError (translationMissing when no current translation with
// segments exists, empty when no text remains). Never changes the recording.
std::string text(const Recording& recording, const std::optional<std::string>& target);

}  // namespace DictationOutput
}  // namespace talvex
