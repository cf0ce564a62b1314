#include "talvex/core/dictation.h"

#include "kestrelvox/shared/text/unicode_text.h"
#include "talvex/core/transcript_identity.h"

namespace talvex {

namespace {
constexpr std::string_view kToggleLabel = "Press to start and stop";
constexpr std::string_view kHoldLabel = "Hold while speaking";
// The hold label of an earlier version of the settings, still found in
// stored settings.
constexpr std::string_view kFormerHoldLabel = "Segurar enquanto fala";
}  // namespace

std::string_view toString(DictationMode mode) {
  return mode == DictationMode::hold ? kHoldLabel : kToggleLabel;
}

std::optional<DictationMode> dictationModeFromRawValue(std::string_view rawValue) {
  if (rawValue == kToggleLabel) return DictationMode::toggle;
  if (rawValue == kHoldLabel) return DictationMode::hold;
  return std::nullopt;
}

DictationMode restoredDictationMode(const std::optional<std::string>& stored) {
  if (!stored) return DictationMode::toggle;
  if (const auto mode = dictationModeFromRawValue(*stored)) return *mode;
  if (*stored == kFormerHoldLabel) return DictationMode::hold;
  return DictationMode::toggle;
}

DictationEffect DictationLifecycle::press(DictationMode mode) {
  if (keyDown) return DictationEffect::none;
  keyDown = true;
  switch (phase) {
    case DictationPhase::idle:
      phase = DictationPhase::preparing;
      return DictationEffect::start;
    case DictationPhase::preparing:
      if (mode == DictationMode::hold) return DictationEffect::none;
      phase = DictationPhase::idle;
      return DictationEffect::cancelPreparation;
    case DictationPhase::recording:
      if (mode == DictationMode::hold) return DictationEffect::none;
      phase = DictationPhase::processing;
      return DictationEffect::stop;
    case DictationPhase::processing:
      return DictationEffect::none;
  }
  return DictationEffect::none;
}

DictationEffect DictationLifecycle::release(DictationMode mode) {
  if (!keyDown) return DictationEffect::none;
  keyDown = false;
  if (mode == DictationMode::toggle) return DictationEffect::none;
  switch (phase) {
    case DictationPhase::preparing:
      phase = DictationPhase::idle;
      return DictationEffect::cancelPreparation;
    case DictationPhase::recording:
      phase = DictationPhase::processing;
      return DictationEffect::stop;
    case DictationPhase::idle:
    case DictationPhase::processing:
      return DictationEffect::none;
  }
  return DictationEffect::none;
}

bool DictationLifecycle::captureReady() {
  if (phase != DictationPhase::preparing) return false;
  phase = DictationPhase::recording;
  return true;
}

void DictationLifecycle::finish() { phase = DictationPhase::idle; }

DictationOutputError::DictationOutputError(Case errorCase)
    : std::runtime_error(std::string(description(errorCase))), case_(errorCase) {}

std::string_view DictationOutputError::description(Case errorCase) {
  switch (errorCase) {
    case Case::empty:
      return "No speech recognized. Your audio was preserved so you can retry.";
    case Case::translationMissing:
      return "The selected translation is not ready. Original text is saved in History.";
  }
  return {};
}

namespace DictationOutput {

std::string text(const Recording& recording, const std::optional<std::string>& target) {
  const std::vector<TranscriptSegment>* segments = &recording.segments;
  if (target) {
    if (!recording.translations) throw DictationOutputError(DictationOutputError::Case::translationMissing);
    const auto found = recording.translations->find(*target);
    if (found == recording.translations->end() ||
        found->second.sourceDigest != TranscriptIdentity::digest(recording.segments) || !found->second.segments) {
      throw DictationOutputError(DictationOutputError::Case::translationMissing);
    }
    segments = &*found->second.segments;
  }
  std::string result;
  for (const TranscriptSegment& segment : *segments) {
    const std::string_view trimmed = kestrelvox::trimUnicodeWhitespace(segment.text);
    if (trimmed.empty()) continue;
    if (!result.empty()) result += ' ';
    result += trimmed;
  }
  if (result.empty()) throw DictationOutputError(DictationOutputError::Case::empty);
  return result;
}

}  // namespace DictationOutput
}  // namespace talvex
