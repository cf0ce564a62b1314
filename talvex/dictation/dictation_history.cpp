#include <utility>

#include "platform/desktop/accessibility.h"
#include "talvex/dictation/dictation_model.h"

// The history's operations: the selected recording, the newest result that
// can be copied, copying a result and playing a recording back.
namespace talvex {
namespace {

namespace texts {
constexpr const char* copied = "Text copied";
}  // namespace texts

}  // namespace

std::optional<std::string> DictationModel::outputTarget(const Recording& recording) const {
  if (!recording.dictationTarget || *recording.dictationTarget == "original") return std::nullopt;
  return recording.dictationTarget;
}

std::optional<Recording> DictationModel::current() const {
  const auto& id = selected_.get();
  if (!id) return std::nullopt;
  for (const Recording& recording : history_.get()) {
    if (recording.id == *id) return recording;
  }
  return std::nullopt;
}

std::optional<Recording> DictationModel::latestCopyableResult() const {
  for (const Recording& recording : history_.get()) {
    try {
      DictationOutput::text(recording, outputTarget(recording));
      return recording;
    } catch (const DictationOutputError&) {
    }
  }
  return std::nullopt;
}

void DictationModel::showLatestSavedResult() {
  if (const auto latest = latestCopyableResult()) {
    selected_.set(latest->id);
  } else if (!history_.get().empty()) {
    selected_.set(history_.get().front().id);
  } else {
    selected_.set(std::nullopt);
  }
  section_.set("History");
}

void DictationModel::copyResult(const Recording& recording, bool original) {
  std::string text;
  try {
    text = DictationOutput::text(recording, original ? std::nullopt : outputTarget(recording));
  } catch (const DictationOutputError& failure) {
    error_.set(failure.what());
    return;
  }
  ++deliveries_;
  services_.pasteboard.clearContents();
  setStatus(services_.pasteboard.setString(text) ? texts::copied : kClipboardRefused,
            outputTarget(recording).has_value());
}

void DictationModel::stopPlayback() {
  if (player_) player_->stop();
  playing_.set(false);
}

void DictationModel::play(const Recording& recording) {
  if (loadingHistory_.get() || phase() != DictationPhase::idle) return;
  if (playing_.get()) {
    if (player_) player_->stop();
    playing_.set(false);
    return;
  }
  const std::vector<std::string> files = library_->audioFiles(recording.id);
  if (files.empty()) return;
  std::unique_ptr<DictationPlayer> player;
  try {
    player = services_.makePlayer(library_->folder(recording.id) / files.front());
  } catch (const std::exception& failure) {
    error_.set(failure.what());
    return;
  }
  player_ = std::move(player);
  playbackDelegate_->onFinish = [weak = weak_from_this()] {
    if (const auto model = weak.lock()) model->playing_.set(false);
  };
  player_->setOnFinish([delegate = std::weak_ptr(playbackDelegate_)](bool successfully) {
    if (const auto target = delegate.lock()) target->audioPlayerDidFinishPlaying(successfully);
  });
  // A player the sound server refuses is not shown as playing, so the next
  // press tries again instead of stopping nothing.
  playing_.set(player_->play());
}

}  // namespace talvex
